import type { Decks } from "../decks/useDecks";
import type { DeckPair } from "../shell/usePolls";
import type { Plans } from "../timeline/usePlans";

export interface RunningOrderProps {
  plans: Plans;
  decks: Decks;
  deckStatus: DeckPair;
}

// The Live mode's running order of the open plan.
export function RunningOrder(_props: RunningOrderProps) {
  return <div className="live-view" />;
}
