import type { ReactNode } from "react";
import type { DeckPair } from "../shell/usePolls";
import type { Decks } from "./useDecks";

interface Props {
  hidden: boolean;
  live: boolean;
  decks: Decks;
  status: DeckPair;
  children?: ReactNode;
}

// The deck strip stays mounted when hidden, so the decks' view keeps its state.
export function DeckStrip(p: Props) {
  return (
    <div className="decks" hidden={p.hidden}>
      {p.children}
    </div>
  );
}
