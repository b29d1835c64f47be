import { memo } from "react";
import type { Decks } from "../decks/useDecks";
import type { DeckPair } from "../shell/usePolls";
import type { Feedback } from "../shell/useFeedback";
import type { Recording } from "../shell/useRecording";
import type { Library } from "./useLibrary";

export interface LibraryViewProps {
  library: Library;
  recording: Recording;
  decks: Decks;
  deckStatus: DeckPair;
  feedback: Feedback;
}

// The library view: crate and similar headers, the dialogs, the track table.
export const LibraryView = memo(function LibraryView(_props: LibraryViewProps) {
  return <div className="table-scroll" />;
});
