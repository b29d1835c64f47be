import { memo, useCallback, useMemo } from "react";
import type { Decks } from "../decks/useDecks";
import type { TrackRow } from "../lib/types";
import type { DeckPair } from "../shell/usePolls";
import type { Feedback } from "../shell/useFeedback";
import type { Recording } from "../shell/useRecording";
import { EnergyArcDialog, HarmonizeDialog, RecordedSetDialog } from "./Dialogs";
import { emptyTableMessage, loadMoreText, pickDeckForTrack, seedOf } from "./rules";
import { TrackTable, type RowActions } from "./TrackTable";
import type { LibraryTable } from "./useLibrary";
import type { LibraryDialogs } from "./useLibraryDialogs";

export interface LibraryViewProps {
  table: LibraryTable;
  recording: Recording;
  dialogs: LibraryDialogs;
  decks: Decks;
  // Read when a row is double-clicked; the view does not re-render per poll.
  latestDeckStatus(): DeckPair;
  feedback: Feedback;
}

// The library view: crate and similar headers, the dialogs, the track table.
export const LibraryView = memo(function LibraryView({
  table,
  recording,
  dialogs,
  decks,
  latestDeckStatus,
  feedback,
}: LibraryViewProps) {
  const {
    selectedCrate,
    setSelectedCrate,
    similarSeed,
    setSimilarSeed,
    searchText,
    trackRows,
    trackTotal,
    refreshLibrary,
    loadMoreTracks,
  } = table;
  const { loadTrackOntoDeck } = decks;

  const actions = useMemo<RowActions>(
    () => ({
      // Loading reports its own failures.
      onLoad: (deck, trackId) => void loadTrackOntoDeck(deck, trackId).catch(() => {}),
      onPickDeck: (trackId) =>
        void loadTrackOntoDeck(pickDeckForTrack(latestDeckStatus()), trackId).catch(() => {}),
      onSimilar: (row: TrackRow) => setSimilarSeed(seedOf(row)),
    }),
    [loadTrackOntoDeck, latestDeckStatus, setSimilarSeed],
  );

  const backFromSimilar = useCallback(() => {
    setSimilarSeed(null);
    refreshLibrary(searchText, selectedCrate).catch(() => {});
  }, [setSimilarSeed, refreshLibrary, searchText, selectedCrate]);

  const more = trackRows.length > 0 ? loadMoreText(trackRows.length, trackTotal) : null;
  const openSet = recording.openRecordedSet;

  return (
    <>
      {selectedCrate && (
        <div className="crate-header">
          Crate: <b>{selectedCrate.name}</b>
          {selectedCrate.kind === "list" && (
            <>
              <span
                className="header-link"
                title="Reorder this crate by harmonic key and BPM compatibility"
                onClick={dialogs.onHarmonizePreview}
              >
                ⚑ Harmonize
              </span>
              <span
                className="header-link"
                title="Reorder this crate to follow an energy arc (build/peak/cool-down)"
                onClick={() => dialogs.onEnergyArcPreview(dialogs.arcShape)}
              >
                ⚡ Energy Arc
              </span>
            </>
          )}
          <span className="header-link" onClick={() => setSelectedCrate(null)}>
            ← back to all tracks
          </span>
        </div>
      )}
      {dialogs.harmonizeSteps && (
        <HarmonizeDialog
          steps={dialogs.harmonizeSteps}
          onApply={dialogs.onHarmonizeApply}
          onCancel={dialogs.onHarmonizeCancel}
          busy={feedback.busy}
        />
      )}
      {dialogs.arcPreview && (
        <EnergyArcDialog
          preview={dialogs.arcPreview}
          shape={dialogs.arcShape}
          onShapeChange={dialogs.onEnergyArcPreview}
          onApply={dialogs.onEnergyArcApply}
          onCancel={dialogs.onEnergyArcCancel}
          busy={feedback.busy}
        />
      )}
      {openSet && (
        <RecordedSetDialog
          set={openSet.set}
          plays={openSet.plays}
          onRemovePlay={dialogs.onRemoveRecordedPlay}
          onClose={dialogs.onCloseRecordedSet}
        />
      )}
      {similarSeed && (
        <div className="crate-header">
          ≈ Compatible with: <b>{similarSeed.title}</b>
          <span className="similar-note">(same/related key within a fifth, or BPM within 6%)</span>
          <span className="header-link" onClick={backFromSimilar}>
            ← back to all tracks
          </span>
        </div>
      )}
      <div className="table-scroll">
        {trackRows.length === 0 ? (
          <div className="empty">
            {emptyTableMessage(similarSeed, selectedCrate, searchText).map((line) => (
              <div key={line}>{line}</div>
            ))}
          </div>
        ) : (
          <TrackTable rows={trackRows} actions={actions} />
        )}
        {more && (
          <div className="load-more" onClick={loadMoreTracks}>
            {more}
          </div>
        )}
      </div>
    </>
  );
});
