import { useCallback, useMemo, useState } from "react";
import { DeckStrip } from "./decks/DeckStrip";
import { useDecks } from "./decks/useDecks";
import { useFlows } from "./flows/useFlows";
import { LibraryTabs } from "./library/LibraryTabs";
import { LibraryView } from "./library/LibraryView";
import { Sidebar } from "./library/Sidebar";
import { useLibrary } from "./library/useLibrary";
import { useLibraryDialogs } from "./library/useLibraryDialogs";
import { PublishView } from "./live/PublishView";
import { RunningOrder } from "./live/RunningOrder";
import { Banner } from "./shell/Banner";
import { CreatePlaceholder } from "./shell/CreatePlaceholder";
import { showsDeckStrip, usesPlans, type ModeId } from "./shell/modes";
import { StatusBar } from "./shell/StatusBar";
import { TopBar } from "./shell/TopBar";
import { useFeedback } from "./shell/useFeedback";
import { usePolls } from "./shell/usePolls";
import { useRecording } from "./shell/useRecording";
import { PlansTab } from "./timeline/PlansTab";
import { TimelineEditor } from "./timeline/TimelineEditor";
import { usePlans } from "./timeline/usePlans";
import { UpdateToast } from "./update/UpdateToast";
import { useUpdate } from "./update/useUpdate";

// The page's root: holds every piece of page state through one hook per concern
// and lays out the frame. The hooks' order is the start-up order: update check,
// controller and deck polls, the library's two refreshes, recorded sets, plans.
export function App() {
  const feedback = useFeedback();
  const update = useUpdate(feedback);
  const polls = usePolls();
  const library = useLibrary();
  const recording = useRecording(feedback);
  const dialogs = useLibraryDialogs(library, recording, feedback);
  const plans = usePlans(feedback);
  const decks = useDecks(feedback.show, polls.latestDeckStatus, polls.deckStatus);
  const flows = useFlows(feedback, library);
  const [mode, setMode] = useState<ModeId>("select");

  const { setPlanCheck, openPlan, setPlans, openSetPlan } = plans;
  const { setSidebarTab } = library;
  const switchMode = useCallback(
    (next: ModeId) => {
      if (next !== mode) setPlanCheck(null);
      setMode(next);
      if (usesPlans(next)) {
        setSidebarTab("plans");
        if (!openPlan && setPlans.length > 0) void openSetPlan(setPlans[0]);
      }
    },
    [mode, setPlanCheck, setSidebarTab, openPlan, setPlans, openSetPlan],
  );

  const { setSelectedCrate, setSimilarSeed, refreshLibrary, searchText } = library;
  const onAllTracks = useCallback(() => {
    setSelectedCrate(null);
    setSimilarSeed(null);
    refreshLibrary(searchText, null).catch(() => {});
  }, [setSelectedCrate, setSimilarSeed, refreshLibrary, searchText]);

  const { setUpdateDismissed } = update;
  const onShowUpdate = useCallback(() => setUpdateDismissed(false), [setUpdateDismissed]);

  const libraryView = (
    <LibraryView
      table={library.table}
      recording={recording}
      dialogs={dialogs}
      decks={decks}
      latestDeckStatus={polls.latestDeckStatus}
      feedback={feedback}
    />
  );
  // The sidebar's content as an element of its own, so new rows for the table
  // leave the sidebar as it is.
  const { sidebarTab, crates } = library;
  const sidebarContent = useMemo(
    () =>
      sidebarTab === "plans" ? (
        <PlansTab plans={plans} feedback={feedback} />
      ) : (
        <LibraryTabs crates={crates} recording={recording} dialogs={dialogs} feedback={feedback} />
      ),
    [sidebarTab, plans, feedback, crates, recording, dialogs],
  );

  let view;
  switch (mode) {
    case "create":
      view = <CreatePlaceholder />;
      break;
    case "mix":
      view = plans.openPlan ? (
        <TimelineEditor plans={plans} decks={decks} feedback={feedback} />
      ) : (
        libraryView
      );
      break;
    case "publish":
      view = <PublishView plans={plans} flows={flows} feedback={feedback} />;
      break;
    case "live":
      view = <RunningOrder plans={plans} decks={decks} deckStatus={polls.deckStatus} />;
      break;
    default:
      view = libraryView;
  }

  return (
    <div className="app">
      <TopBar
        mode={mode}
        onSwitchMode={switchMode}
        searchText={library.searchText}
        onSearchText={library.setSearchText}
        busy={feedback.busy}
        stats={library.stats}
        flows={flows}
        updateOffer={update.updateOffer}
        onShowUpdate={onShowUpdate}
        recording={recording.recordingSetId !== null}
        onToggleRecording={recording.onToggleRecording}
      />
      <DeckStrip
        hidden={!showsDeckStrip(mode)}
        live={mode === "live"}
        decks={decks}
        status={polls.deckStatus}
      />
      {feedback.banner && <Banner banner={feedback.banner} onDismiss={feedback.dismiss} />}
      <UpdateToast update={update} />
      <div className="body">
        <Sidebar
          total={library.stats?.total ?? 0}
          allTracksActive={library.selectedCrate === null && library.similarSeed === null}
          onAllTracks={onAllTracks}
          tab={sidebarTab}
          onTab={library.setSidebarTab}
        >
          {sidebarContent}
        </Sidebar>
        <div className="main">
          {view}
          <StatusBar
            controllerConnected={polls.controllerConnected}
            midiPorts={polls.midiPorts}
            stats={library.stats}
          />
        </div>
      </div>
    </div>
  );
}
