import { memo } from "react";
import type { Decks } from "../decks/useDecks";
import { artistOrUnknown, deckLetter, titleOrUntitled } from "../lib/format";
import type { DeckPair } from "../shell/usePolls";
import type { Plans } from "../timeline/usePlans";
import { runningOrder, trackCount, type OrderRow } from "./order";

export interface RunningOrderProps {
  plans: Plans;
  decks: Decks;
  deckStatus: DeckPair;
}

// The Live mode's running order of the open plan, unsaved changes included:
// what this page loaded on the decks is on deck, rows before the last of them
// have passed, the rest wait with a load button for their planned lane.
export const RunningOrder = memo(function RunningOrder({
  plans,
  decks,
  deckStatus,
}: RunningOrderProps) {
  const { openPlan } = plans;
  if (!openPlan) {
    return (
      <div className="live-view">
        <div className="stage-placeholder">
          <div className="stage-placeholder-inner">
            <h2 className="display-heading">Live</h2>
            <p>No set plan open. Pick one from the Plans list to see your running order here.</p>
            <p className="validate-sub">
              You can still play without a plan — load any track onto a deck from Select and mix.
              The queue below is only the plan, not a requirement.
            </p>
          </div>
        </div>
      </div>
    );
  }
  const { items } = openPlan;
  const rows = runningOrder(items, decks.deckInfo);
  return (
    <div className="live-view">
      <div className="live-header">
        <span className="display-heading">{openPlan.plan.name}</span>
        <span className="validate-sub">{trackCount(items.length)} · running order</span>
      </div>
      <div className="live-list">
        {rows.length === 0 ? (
          <div className="empty">This plan has no tracks yet. Add them in Mix.</div>
        ) : (
          rows.map((row) => (
            <Row
              key={`${row.position}:${row.item.id}`}
              row={row}
              playing={row.deck !== null && deckStatus[row.deck].playing}
              onLoadToDeck={decks.loadTrackOntoDeck}
            />
          ))
        )}
      </div>
    </div>
  );
});

interface RowProps {
  row: OrderRow;
  playing: boolean;
  onLoadToDeck(deck: number, trackId: number): Promise<void>;
}

function Row({ row, playing, onLoadToDeck }: RowProps) {
  const { item, kind, position, deck } = row;
  const lane = item.deck === 0 ? 0 : 1;
  const className =
    kind === "onDeck"
      ? "live-row live-now"
      : kind === "passed"
        ? "live-row live-played"
        : "live-row";
  return (
    <div className={className}>
      <span className="live-marker">
        {kind === "onDeck" ? (playing ? "▶" : "❚❚") : kind === "passed" ? "✓" : position + 1}
      </span>
      <span className="live-lane">{deckLetter(lane)}</span>
      <div className="live-title">
        <span>{titleOrUntitled(item.title)}</span>
        <span className="live-artist">{artistOrUnknown(item.artist)}</span>
      </div>
      <div className="live-tags">
        {item.bpm !== null && <span className="deck-tag">{Math.round(item.bpm)}</span>}
        {item.key && <span className="deck-tag key-pill">{item.key}</span>}
      </div>
      <div className="live-action">
        {kind === "onDeck" && deck !== null && (
          <span className="live-ondeck">on {deckLetter(deck)}</span>
        )}
        {kind === "upcoming" && (
          <button type="button" onClick={() => void onLoadToDeck(lane, item.trackId)}>
            Load {deckLetter(lane)}
          </button>
        )}
      </div>
    </div>
  );
}
