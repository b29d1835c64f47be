import { memo, useCallback, useMemo } from "react";
import type { CrateNode } from "../lib/types";
import type { Feedback } from "../shell/useFeedback";
import type { Recording } from "../shell/useRecording";
import { CrateTree } from "./CrateTree";
import { crateRefOf, smartRoots } from "./rules";
import { SmartCrateForm } from "./SmartCrateForm";
import type { LibraryCrates } from "./useLibrary";
import type { LibraryDialogs } from "./useLibraryDialogs";

export interface LibraryTabsProps {
  crates: LibraryCrates;
  recording: Recording;
  dialogs: LibraryDialogs;
  feedback: Feedback;
}

// The Playlists, Smart and Recorded tabs of the sidebar.
export const LibraryTabs = memo(function LibraryTabs({
  crates,
  recording,
  dialogs,
}: LibraryTabsProps) {
  const {
    sidebarTab,
    crateTree,
    selectedCrate,
    setSelectedCrate,
    setSimilarSeed,
    smartFormOpen,
    setSmartFormOpen,
  } = crates;
  const onSelect = useCallback(
    (node: CrateNode) => {
      setSelectedCrate(crateRefOf(node));
      setSimilarSeed(null);
    },
    [setSelectedCrate, setSimilarSeed],
  );
  const smart = useMemo(() => smartRoots(crateTree), [crateTree]);
  const selectedId = selectedCrate?.id ?? null;

  if (sidebarTab === "playlists") {
    if (crateTree.length === 0)
      return <div className="sb-item sb-empty">(import a library to see crates)</div>;
    return (
      <CrateTree
        nodes={crateTree}
        depth={0}
        selectedId={selectedId}
        onSelect={onSelect}
        onDelete={dialogs.onDeleteSmartCrate}
      />
    );
  }

  if (sidebarTab === "smart")
    return (
      <>
        <div className="sb-section">
          Smart Crates
          <span className="sb-add" onClick={() => setSmartFormOpen(!smartFormOpen)}>
            {smartFormOpen ? "cancel" : "+ new"}
          </span>
        </div>
        {smartFormOpen && <SmartCrateForm onCreate={dialogs.onCreateSmartCrate} />}
        <CrateTree
          nodes={smart}
          depth={0}
          selectedId={selectedId}
          onSelect={onSelect}
          onDelete={dialogs.onDeleteSmartCrate}
        />
      </>
    );

  if (sidebarTab === "recorded")
    return (
      <>
        <div className="sb-section">Recorded Sets</div>
        {recording.recordedSets.length === 0 ? (
          <div className="sb-item sb-empty">(nothing recorded yet)</div>
        ) : (
          recording.recordedSets.map((set) => (
            <div key={set.id} className="sb-item" onClick={() => dialogs.onOpenRecordedSet(set)}>
              {set.endedAt === null ? "⏺ " : ""}
              {set.name ?? "Untitled set"}
              <span className="n">{set.trackCount}</span>
            </div>
          ))
        )}
      </>
    );

  return null;
});
