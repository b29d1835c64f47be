// The running order of the open plan against what this page loaded on the
// decks, and the Publish view's texts and blocking rule.
import type { LoadedTrack, SetPlanCheck, SetPlanItem } from "../lib/types";

export type RowKind = "onDeck" | "passed" | "upcoming";

export interface OrderRow {
  item: SetPlanItem;
  position: number; // in start order, from 0
  kind: RowKind;
  deck: number | null; // the deck the track is on, for an on-deck row
}

// Deck A wins when both decks hold the same track.
export function deckOfTrack(
  trackId: number,
  deckInfo: readonly [LoadedTrack | null, LoadedTrack | null],
): number | null {
  if (deckInfo[0]?.trackId === trackId) return 0;
  if (deckInfo[1]?.trackId === trackId) return 1;
  return null;
}

// Rows in start order (equal starts keep list order). Rows before the last one
// on a deck count as passed, loaded or not; rows after it are upcoming.
export function runningOrder(
  items: readonly SetPlanItem[],
  deckInfo: readonly [LoadedTrack | null, LoadedTrack | null],
): OrderRow[] {
  const order = [...items].sort((a, b) => a.startMs - b.startMs);
  const decks = order.map((it) => deckOfTrack(it.trackId, deckInfo));
  let lastOnDeck = -1;
  decks.forEach((d, i) => {
    if (d !== null) lastOnDeck = i;
  });
  return order.map((item, position) => {
    const deck = decks[position];
    const kind: RowKind = deck !== null ? "onDeck" : position < lastOnDeck ? "passed" : "upcoming";
    return { item, position, kind, deck };
  });
}

export function trackCount(n: number): string {
  return `${n} ${n === 1 ? "track" : "tracks"}`;
}

export function hasBlockingError(check: SetPlanCheck | null): boolean {
  return check !== null && check.issues.some((i) => i.severity === "error");
}

export function cleanCheckText(itemCount: number): string {
  return (
    `All ${trackCount(itemCount)} resolve on disk, no deck is asked to play two things at ` +
    "once, and every transition has some harmonic or tempo basis. This is a check, not a " +
    "promise — it can't hear the room."
  );
}
