import { memo } from "react";
import { formatDuration } from "../lib/format";
import type { TrackRow } from "../lib/types";
import { bpmText, canFindSimilar, energyTooltip, hasEnergy } from "./rules";

export interface RowActions {
  onLoad(deck: number, trackId: number): void;
  onPickDeck(trackId: number): void;
  onSimilar(row: TrackRow): void;
}

interface Props {
  rows: TrackRow[];
  actions: RowActions;
}

const Row = memo(function Row({ row, actions }: { row: TrackRow; actions: RowActions }) {
  const done = row.hash_state === "done";
  return (
    <tr title="Double-click to load onto a deck" onDoubleClick={() => actions.onPickDeck(row.id)}>
      <td className="col-health">
        <span
          className={done ? "health-dot h-done" : "health-dot h-pending"}
          title={done ? "Resolved on disk" : "Not yet scanned"}
        />
      </td>
      <td>{row.title || "(untitled)"}</td>
      <td className="col-artist">{row.artist || "Unknown Artist"}</td>
      <td>{row.genre || "—"}</td>
      <td className="col-bpm">{bpmText(row.bpm)}</td>
      <td className="col-key">{row.key ? <span className="key-pill">{row.key}</span> : null}</td>
      <td className="col-energy">
        {hasEnergy(row.energy) ? (
          <div className="energy-bar" title={energyTooltip(row.energy)}>
            <div className="energy-fill" style={{ width: `${row.energy * 10}%` }} />
            <span>{row.energy}</span>
          </div>
        ) : (
          "—"
        )}
      </td>
      <td>{formatDuration(row.duration_ms)}</td>
      <td className="col-actions">
        <span
          className="load-deck"
          title="Load to Deck A"
          onClick={() => actions.onLoad(0, row.id)}
        >
          A
        </span>
        <span
          className="load-deck"
          title="Load to Deck B"
          onClick={() => actions.onLoad(1, row.id)}
        >
          B
        </span>
        {canFindSimilar(row) && (
          <span
            className="similar-link"
            title="Find harmonically/tempo-compatible tracks"
            onClick={() => actions.onSimilar(row)}
          >
            ≈
          </span>
        )}
      </td>
    </tr>
  );
});

// Rows keep the order received; a track entered twice in a crate shows twice,
// so the key is the position as well as the id.
export const TrackTable = memo(function TrackTable({ rows, actions }: Props) {
  return (
    <table>
      <thead>
        <tr>
          <th className="col-health" />
          <th>Title</th>
          <th>Artist</th>
          <th>Genre</th>
          <th className="col-bpm">BPM</th>
          <th className="col-key">Key</th>
          <th className="col-energy">Energy</th>
          <th>Time</th>
          <th className="col-actions" />
        </tr>
      </thead>
      <tbody>
        {rows.map((row, i) => (
          <Row key={`${row.id}:${i}`} row={row} actions={actions} />
        ))}
      </tbody>
    </table>
  );
});
