import { memo, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { flushSync } from "react-dom";
import { formatDuration } from "../lib/format";
import type { TrackRow } from "../lib/types";
import { clickedTrack, doubleClickedTrack, pressed, type RowPress } from "./press";
import { bpmText, canFindSimilar, energyTooltip, hasEnergy } from "./rules";
import {
  BATCH_ROWS,
  NO_ROWS,
  ROW_PX,
  cellText,
  cutTooltip,
  drawStep,
  holds,
  keptPool,
  shownSlots,
  topRow,
  wantedRows,
  type Rows,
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
      // Placed by its offset: with a transform on every row, WebKit's compositor
      // spends half as much again on every frame of a scroll.
      style={{ top: index * ROW_PX }}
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
// the elements whose rows left. A new answer draws the rows in view and no
// others before its first paint; the rows around them follow a batch a frame,
// in the frames before they are needed, and each scroll step draws the rows it
// brings into view at once and a batch more ahead. The previous answer's rows
// out of view stay as they are in the new answer's frame (taking them out and
// painting their places cost that frame about a quarter of its time) and go at
// the next step.
// Nothing here measures a cell: the columns and the row height are fixed.
interface TableView {
  // The answer the drawn rows are of.
  rows: TrackRow[];
  drawn: Rows;
  pool: number;
  // The row at the top, the view's height and whether it last moved down.
  top: number;
  px: number;
  down: boolean;
  // The previous answer and its rows still drawn, until the next step.
  kept: { rows: TrackRow[]; drawn: Rows } | null;
}

// The view of a new answer: the rows in view where the table stands.
function answered(view: TableView, rows: TrackRow[]): TableView {
  const pool = keptPool(view.pool, view.px, rows.length);
  const drawn = drawStep(NO_ROWS, view.top, view.px, rows.length, pool, view.down, 0);
  const kept = pool === view.pool ? { rows: view.rows, drawn: view.drawn } : null;
  return { ...view, rows, drawn, pool, kept };
}

function useView(table: React.RefObject<HTMLTableElement | null>, rows: TrackRow[]) {
  const [view, setView] = useState<TableView>(() =>
    answered({ rows, drawn: NO_ROWS, pool: 0, top: 0, px: 800, down: true, kept: null }, rows),
  );
  let shown = view;
  if (view.rows !== rows) {
    shown = answered(view, rows);
    setView(shown);
  }
  const latest = useRef(shown);
  useLayoutEffect(() => {
    latest.current = shown;
  });
  const check = useRef<() => void>(() => {});
  useLayoutEffect(() => {
    const el = table.current;
    const scroller = el?.closest(".table-scroll");
    if (!el || !(scroller instanceof HTMLElement)) return;
    let head = 0;
    // The frame of a new answer shows its rows in view alone: the pump's first
    // frame after it waits.
    let wait = false;
    let frame = 0;
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(pump);
    };
    // Draws the rows in view and `batch` more; `flush` outside React's own
    // updates, so they are in before the frame paints. The previous answer's
    // rows go unless `keep`.
    const step = (batch: number, flush: boolean, keep = false) => {
      const was = latest.current;
      const top = topRow(scroller.scrollTop - head);
      const px = scroller.clientHeight;
      const count = was.rows.length;
      const pool = keptPool(was.pool, px, count);
      const down = top === was.top ? was.down : top > was.top;
      const from = pool === was.pool ? was.drawn : NO_ROWS;
      const drawn = drawStep(from, top, px, count, pool, down, batch);
      const kept = keep && pool === was.pool ? was.kept : null;
      const next = { ...was, drawn, pool, top, px, down, kept };
      if (
        drawn !== was.drawn ||
        pool !== was.pool ||
        top !== was.top ||
        px !== was.px ||
        kept !== was.kept
      ) {
        latest.current = next;
        if (flush) flushSync(() => setView(next));
        else setView(next);
      }
      if (kept || !holds(drawn, wantedRows(top, px, count, pool, down))) schedule();
    };
    // Rows are drawn in frame callbacks, never in the scroll event: a frame
    // callback reads the position the frame paints (a scroll event reports
    // the one before), and each frame draws one batch at most. The previous
    // answer's rows go in a frame of their own, with any row in view.
    function pump() {
      frame = 0;
      if (wait) {
        wait = false;
        schedule();
      } else step(latest.current.kept ? 0 : BATCH_ROWS, true);
    }
    check.current = () => {
      wait = true;
      step(0, false, true);
    };
    const measure = (flush: boolean) => {
      head = el.tHead?.getBoundingClientRect().height ?? 0;
      step(0, flush);
    };
    measure(false);
    const resize = new ResizeObserver(() => measure(true));
    resize.observe(scroller);
    scroller.addEventListener("scroll", schedule, { passive: true });
    return () => {
      check.current = () => {};
      cancelAnimationFrame(frame);
      resize.disconnect();
      scroller.removeEventListener("scroll", schedule);
    };
  }, [table]);
  // A new answer is drawn where the table stood; where it stands now (a shorter
  // answer scrolls it back) is drawn before paint, and the rest later.
  useLayoutEffect(() => {
    check.current();
  }, [rows]);
  return shown;
}

// Rows keep the order received; a track entered twice in a crate shows twice.
export const TrackTable = memo(function TrackTable({ rows, actions }: Props) {
  const table = useRef<HTMLTableElement>(null);
  const view = useView(table, rows);
  const slots = shownSlots(view.drawn, view.kept?.drawn ?? null, view.pool);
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
        {slots.map(({ index, kept }, slot) =>
          index < 0 ? null : (
            <Row
              key={slot}
              row={kept && view.kept ? view.kept.rows[index] : rows[index]}
              index={index}
              actions={actions}
            />
          ),
        )}
      </tbody>
    </table>
  );
});
