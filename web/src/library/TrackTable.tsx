import { memo, useEffect, useRef, useState } from "react";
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

const Row = memo(function Row({
  row,
  alt,
  actions,
}: {
  row: TrackRow;
  alt: boolean;
  actions: RowActions;
}) {
  const done = row.hash_state === "done";
  return (
    <tr
      className={alt ? "track-row alt" : "track-row"}
      title="Double-click to load onto a deck"
      onDoubleClick={() => actions.onPickDeck(row.id)}
    >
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

// Long lists (a crate of thousands) render only the rows in view and a margin
// around them, between two spacer rows that keep the scroll height; the table's
// columns are then fixed so they don't shift while scrolling.
export const WINDOW_FROM = 600;
const MARGIN_ROWS = 30;
const ROW_PX = 31;

function useVisibleRange(count: number, table: React.RefObject<HTMLTableElement | null>) {
  // First row, end row, and the measured height of a row.
  const [range, setRange] = useState<readonly [number, number, number]>([0, 100, ROW_PX]);
  const windowed = count >= WINDOW_FROM;
  useEffect(() => {
    const el = table.current;
    const scroller = el?.closest(".table-scroll");
    if (!windowed || !el || !(scroller instanceof HTMLElement)) return;
    const update = () => {
      const sample = el.tBodies[0]?.querySelector("tr.track-row");
      const px =
        sample instanceof HTMLElement && sample.offsetHeight > 0 ? sample.offsetHeight : ROW_PX;
      const top = scroller.scrollTop - (el.tHead?.offsetHeight ?? 0);
      const start = Math.max(0, Math.floor(top / px) - MARGIN_ROWS);
      const end = Math.ceil((top + scroller.clientHeight) / px) + MARGIN_ROWS;
      setRange((r) => (r[0] === start && r[1] === end && r[2] === px ? r : [start, end, px]));
    };
    const frame = requestAnimationFrame(update);
    scroller.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    return () => {
      cancelAnimationFrame(frame);
      scroller.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
    };
  }, [windowed, count, table]);
  if (!windowed) return { start: 0, end: count, rowPx: range[2], windowed };
  const start = Math.min(range[0], count);
  return { start, end: Math.min(Math.max(range[1], start), count), rowPx: range[2], windowed };
}

// Rows keep the order received; a track entered twice in a crate shows twice,
// so the key is the position as well as the id.
export const TrackTable = memo(function TrackTable({ rows, actions }: Props) {
  const table = useRef<HTMLTableElement>(null);
  const { start, end, rowPx, windowed } = useVisibleRange(rows.length, table);
  return (
    <table ref={table} className={windowed ? "windowed" : undefined}>
      <thead>
        <tr>
          <th className="col-health" />
          <th>Title</th>
          <th>Artist</th>
          <th>Genre</th>
          <th className="col-bpm">BPM</th>
          <th className="col-key">Key</th>
          <th className="col-energy">Energy</th>
          <th className="col-time">Time</th>
          <th className="col-actions" />
        </tr>
      </thead>
      <tbody>
        {start > 0 && (
          <tr className="table-spacer" aria-hidden="true">
            <td colSpan={9} style={{ height: start * rowPx }} />
          </tr>
        )}
        {rows.slice(start, end).map((row, k) => (
          <Row
            key={`${row.id}:${start + k}`}
            row={row}
            alt={(start + k) % 2 === 1}
            actions={actions}
          />
        ))}
        {end < rows.length && (
          <tr className="table-spacer" aria-hidden="true">
            <td colSpan={9} style={{ height: (rows.length - end) * rowPx }} />
          </tr>
        )}
      </tbody>
    </table>
  );
});
