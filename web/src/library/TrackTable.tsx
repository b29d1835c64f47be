import { memo, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { flushSync } from "react-dom";
import { formatDuration } from "../lib/format";
import type { TrackRow } from "../lib/types";
import { clickedTrack, doubleClickedTrack, pressed, type RowPress } from "./press";
import { bpmText, canFindSimilar, energyTooltip, hasEnergy } from "./rules";
import {
  ROW_PX,
  cellText,
  cutTooltip,
  drawnFirst,
  keptPool,
  slotRows,
  topRow,
} from "./tableWindow";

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
  index,
  actions,
}: {
  row: TrackRow;
  index: number;
  actions: RowActions;
}) {
  const done = row.hash_state === "done";
  const title = row.title || "(untitled)";
  const artist = row.artist || "Unknown Artist";
  const genre = row.genre || "—";
  // The element outlives its row: what each press found decides each action.
  const press = useRef<RowPress | null>(null);
  const clicked = (e: MouseEvent) => clickedTrack(press.current, e.detail, row.id);
  return (
    <tr
      className={index % 2 === 1 ? "track-row alt" : "track-row"}
      aria-rowindex={index + 2}
      style={{ transform: `translateY(${index * ROW_PX}px)` }}
      title="Double-click to load onto a deck"
      onMouseDown={(e) => {
        press.current = pressed(press.current, e.detail, row.id);
      }}
      onDoubleClick={() => {
        const id = doubleClickedTrack(press.current, row.id);
        if (id !== null) actions.onPickDeck(id);
      }}
    >
      <td className="col-health">
        <span
          className={done ? "health-dot h-done" : "health-dot h-pending"}
          title={done ? "Resolved on disk" : "Not yet scanned"}
        />
      </td>
      <td title={cutTooltip(title)}>{cellText(title)}</td>
      <td className="col-artist" title={cutTooltip(artist)}>
        {cellText(artist)}
      </td>
      <td title={cutTooltip(genre)}>{cellText(genre)}</td>
      <td className="col-bpm">{bpmText(row.bpm)}</td>
      <td className="col-key">
        {row.key ? (
          <span className="key-pill" title={cutTooltip(row.key)}>
            {cellText(row.key)}
          </span>
        ) : null}
      </td>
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
      <td className="col-time">{formatDuration(row.duration_ms)}</td>
      <td className="col-actions">
        <span
          className="load-deck"
          title="Load to Deck A"
          onClick={(e) => {
            const id = clicked(e);
            if (id !== null) actions.onLoad(0, id);
          }}
        >
          A
        </span>
        <span
          className="load-deck"
          title="Load to Deck B"
          onClick={(e) => {
            const id = clicked(e);
            if (id !== null) actions.onLoad(1, id);
          }}
        >
          B
        </span>
        {canFindSimilar(row) && (
          <span
            className="similar-link"
            title="Find harmonically/tempo-compatible tracks"
            onClick={(e) => {
              if (clicked(e) !== null) actions.onSimilar(row);
            }}
          >
            ≈
          </span>
        )}
      </td>
    </tr>
  );
});

// The rows in view and a margin around them are drawn from a pool of row
// elements, each placed at its row's offset; the pool's element i always shows
// a row whose position is i modulo the pool's size, so new rows re-render only
// the elements whose rows left and a new answer reuses every element. The pool
// reaches far ahead of the view in the direction it scrolls, so most scroll
// steps find their rows drawn and change nothing at all.
// Nothing here measures a cell: the columns and the row height are fixed.
function useView(table: React.RefObject<HTMLTableElement | null>, count: number) {
  // The first row drawn, the view's height and the pool's size.
  const [view, setView] = useState({ first: 0, px: 800, pool: 0 });
  const rows = useRef(count);
  const check = useRef<(now: boolean) => void>(() => {});
  useLayoutEffect(() => {
    const el = table.current;
    const scroller = el?.closest(".table-scroll");
    if (!el || !(scroller instanceof HTMLElement)) return;
    let head = 0;
    let shown = { first: -1, px: 0, pool: 0 };
    const update = (now: boolean) => {
      const top = topRow(scroller.scrollTop - head);
      const px = scroller.clientHeight;
      const count = rows.current;
      const pool = keptPool(shown.pool, px, count);
      const first = drawnFirst(shown.first, top, px, count, pool);
      if (first === shown.first && px === shown.px && pool === shown.pool) return;
      shown = { first, px, pool };
      if (now) flushSync(() => setView(shown));
      else setView(shown);
    };
    check.current = update;
    const measure = (now: boolean) => {
      head = el.tHead?.getBoundingClientRect().height ?? 0;
      update(now);
    };
    measure(false);
    const resize = new ResizeObserver(() => measure(true));
    resize.observe(scroller);
    // In the frame that scrolls, so the rows entering are there when it paints.
    const scrolled = () => update(true);
    scroller.addEventListener("scroll", scrolled, { passive: true });
    return () => {
      check.current = () => {};
      resize.disconnect();
      scroller.removeEventListener("scroll", scrolled);
    };
  }, [table]);
  // Other rows may leave the view's rows undrawn: drawn again before paint.
  useLayoutEffect(() => {
    rows.current = count;
    check.current(false);
  }, [count]);
  return view;
}

// Rows keep the order received; a track entered twice in a crate shows twice.
export const TrackTable = memo(function TrackTable({ rows, actions }: Props) {
  const table = useRef<HTMLTableElement>(null);
  const view = useView(table, rows.length);
  const pool = keptPool(view.pool, view.px, rows.length);
  const first = Math.max(0, Math.min(view.first, rows.length - pool));
  const slots = slotRows(first, pool);
  return (
    <table ref={table} aria-rowcount={rows.length + 1}>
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
      <tbody style={{ height: rows.length * ROW_PX }}>
        {slots.map((index, slot) => (
          <Row key={slot} row={rows[index]} index={index} actions={actions} />
        ))}
      </tbody>
    </table>
  );
});
