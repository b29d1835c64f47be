import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ChangeEvent, PointerEvent as ReactPointerEvent } from "react";
import { flushSync } from "react-dom";
import type { Decks } from "../decks/useDecks";
import { callCommand } from "../lib/bridge";
import { artistOrUnknown, deckLetter, formatDuration, titleOrUntitled } from "../lib/format";
import type { LoadedTrack, SetPlanItem, TrackPage, TrackRow } from "../lib/types";
import type { Feedback } from "../shell/useFeedback";
import {
  AXIS_START,
  LANE_GAP,
  LANE_HEIGHT,
  MARKER_TOP,
  MIN_MARKER_WIDTH,
  ZOOM_START,
  blockBox,
  blockMeta,
  canvasWidth,
  canvasX,
  dragTarget,
  hexToRgbTriplet,
  laneList,
  mixValue,
  mixValueText,
  overlapLabel,
  overlapSpans,
  planEndMs,
  planSummary,
  rulerTicks,
  spanBox,
  tickWindow,
  trackColor,
  upNextFor,
  xOfMs,
  zoomIn,
  zoomOut,
  type Drag,
  type LaneEntry,
  type MixField,
  type OverlapSpan,
} from "./plan";
import type { Plans } from "./usePlans";

export interface TimelineEditorProps {
  plans: Plans;
  decks: Decks;
  feedback: Feedback;
}

const BLOCK_TOOLTIP =
  "Drag to reposition. Drag up/down to switch decks. Overlap the other lane to preview a transition.";

// From one lane's top to the other's.
const LANE_PITCH = LANE_HEIGHT + LANE_GAP;
// On the document while a block is dragged: the cursor stays "grabbing" wherever
// the pointer goes.
const DRAGGING_CLASS = "timeline-dragging";

const MIX_SLIDERS: readonly { caption: string; field: MixField }[] = [
  { caption: "Gain", field: "gainDb" },
  { caption: "Low", field: "eqLowDb" },
  { caption: "Mid", field: "eqMidDb" },
  { caption: "High", field: "eqHighDb" },
];

function LaneLabel({ deck }: { deck: number }) {
  const letter = deckLetter(deck);
  return (
    <span className={`timeline-lane-label timeline-lane-label-${letter.toLowerCase()}`}>
      {letter}
    </span>
  );
}

// The Mix mode's editor of the open plan. It edits the working list in memory
// through the plan operations; only Save sends it.
export const TimelineEditor = memo(function TimelineEditor({
  plans,
  decks,
  feedback,
}: TimelineEditorProps) {
  const { openPlan, planDirty, moveItem } = plans;
  const items = useMemo(() => openPlan?.items ?? [], [openPlan]);
  const [pixelsPerSecond, setPixelsPerSecond] = useState(ZOOM_START);
  const [selectedIndex, setSelectedIndex] = useState<number | null>(null);
  // The selection is cleared whenever the number of items changes.
  const [selectedFor, setSelectedFor] = useState(items.length);
  if (selectedFor !== items.length) {
    setSelectedFor(items.length);
    setSelectedIndex(null);
  }
  // State, not a ref: the ruler subscribes once the scroll area exists, and a
  // child's effects run before its parent's ref is set.
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const itemsNow = useRef(items);
  useLayoutEffect(() => {
    itemsNow.current = items;
  }, [items]);

  // Until the drop, a drag moves only the pressed block's element (a transform;
  // lane changes included), so a move renders nothing and the block stays the
  // element that holds the pointer and the grabbing cursor. The drop makes the
  // one edit. The drag lives on the window, where the captured pointer's moves
  // arrive wherever the pointer goes.
  const [draggingIndex, setDraggingIndex] = useState<number | null>(null);
  const stopDrag = useRef<((drop: boolean) => void) | null>(null);
  useEffect(() => () => stopDrag.current?.(false), []);

  const onPress = useCallback(
    (index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>) => {
      if (e.button !== 0) return;
      stopDrag.current?.(true);
      const el = e.currentTarget;
      el.setPointerCapture(e.pointerId);
      const drag: Drag = {
        index,
        startX: e.clientX,
        startY: e.clientY,
        originMs: item.startMs,
        originDeck: item.deck,
      };
      const pointerId = e.pointerId;
      const zoom = pixelsPerSecond;
      const originLeft = blockBox(item, zoom).left;
      let target: { startMs: number; deck: number } | null = null;
      const move = (ev: PointerEvent) => {
        if (ev.pointerId !== pointerId) return;
        target = dragTarget(drag, ev.clientX, ev.clientY, zoom);
        const dx = canvasX(Math.max(0, target.startMs), zoom) - originLeft;
        const dy = (target.deck - drag.originDeck) * LANE_PITCH;
        el.style.transform = `translate(${dx}px,${dy}px)`;
      };
      const end = (ev: PointerEvent) => {
        if (ev.pointerId === pointerId) stop(true);
      };
      const stop = (drop: boolean) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("pointercancel", end);
        document.documentElement.classList.remove(DRAGGING_CLASS);
        stopDrag.current = null;
        if (!drop) return;
        // A list replaced meanwhile (a save's reload) keeps its own items.
        const t = target;
        const moved = t !== null && itemsNow.current[index] === item;
        flushSync(() => {
          setDraggingIndex(null);
          if (moved) moveItem(index, t.startMs, t.deck);
        });
        el.style.transform = "";
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", end);
      window.addEventListener("pointercancel", end);
      document.documentElement.classList.add(DRAGGING_CLASS);
      stopDrag.current = stop;
      setSelectedIndex(index);
      setDraggingIndex(index);
    },
    [moveItem, pixelsPerSecond],
  );

  const laneA = useMemo(() => laneList(items, 0), [items]);
  const laneB = useMemo(() => laneList(items, 1), [items]);
  const markers = useMemo(() => overlapSpans(laneA, laneB), [laneA, laneB]);
  const endMs = useMemo(() => planEndMs(items), [items]);
  const selected = selectedIndex !== null ? (items[selectedIndex] ?? null) : null;

  if (!openPlan) return <div className="timeline-view" />;
  return (
    <div className="timeline-view">
      <Header
        plans={plans}
        busy={feedback.busy}
        dirty={planDirty}
        count={items.length}
        endMs={endMs}
        onZoomOut={() => setPixelsPerSecond(zoomOut)}
        onZoomIn={() => setPixelsPerSecond(zoomIn)}
      />
      <div className="timeline-upnext">
        {[0, 1].map((deck) => (
          <UpNextSlot
            key={deck}
            deck={deck}
            next={upNextFor(items, deck, decks.deckInfo[deck])}
            loaded={decks.deckInfo[deck]}
            onLoad={decks.loadTrackOntoDeck}
          />
        ))}
      </div>
      <div className="timeline-body">
        <MixPanel index={selectedIndex} item={selected} onUpdateMix={plans.setItemMix} />
        <div className="timeline-canvas-scroll" ref={setScroller}>
          <div className="timeline-canvas" style={{ width: canvasWidth(endMs, pixelsPerSecond) }}>
            <Ruler endMs={endMs} pixelsPerSecond={pixelsPerSecond} scroller={scroller} />
            {items.length === 0 && (
              <div className="empty timeline-empty">
                Empty plan — click &quot;+ Add Track&quot; to start laying out your set.
              </div>
            )}
            {[laneA, laneB].map((lane, deck) => (
              <Lane
                key={deck}
                deck={deck}
                lane={lane}
                pixelsPerSecond={pixelsPerSecond}
                selectedIndex={selectedIndex}
                draggingIndex={draggingIndex}
                onPress={onPress}
                onRemove={plans.removeItem}
              />
            ))}
            <Markers spans={markers} pixelsPerSecond={pixelsPerSecond} />
          </div>
        </div>
      </div>
    </div>
  );
});

// The ticks around the view: it follows the scroll area's scrolling and size,
// and renders again only when the window of ticks changes.
const Ruler = memo(function Ruler({
  endMs,
  pixelsPerSecond,
  scroller,
}: {
  endMs: number;
  pixelsPerSecond: number;
  scroller: HTMLDivElement | null;
}) {
  const [win, setWin] = useState(() => tickWindow(0, 0, pixelsPerSecond));
  useLayoutEffect(() => {
    const el = scroller;
    if (!el) return;
    const update = () => {
      const next = tickWindow(el.scrollLeft, el.clientWidth, pixelsPerSecond);
      setWin((w) => (w.fromMs === next.fromMs && w.toMs === next.toMs ? w : next));
    };
    update();
    el.addEventListener("scroll", update, { passive: true });
    const resize = new ResizeObserver(update);
    resize.observe(el);
    return () => {
      el.removeEventListener("scroll", update);
      resize.disconnect();
    };
  }, [scroller, pixelsPerSecond]);
  return (
    <div className="timeline-ruler">
      {rulerTicks(endMs, win.fromMs, win.toMs).map((t) => (
        <span
          key={t}
          className="timeline-tick"
          style={{ left: AXIS_START + xOfMs(t, pixelsPerSecond) }}
        >
          {formatDuration(t)}
        </span>
      ))}
    </div>
  );
});

interface LaneProps {
  deck: number;
  lane: readonly LaneEntry[];
  pixelsPerSecond: number;
  selectedIndex: number | null;
  draggingIndex: number | null;
  onPress(index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>): void;
  onRemove(index: number): void;
}

const Lane = memo(function Lane(p: LaneProps) {
  return (
    <div className="timeline-lane">
      <LaneLabel deck={p.deck} />
      <div className="timeline-track-lane">
        {p.lane.map((e) => (
          <Block
            // Positions are unique; temporary ids made in one millisecond need not be.
            key={e.index}
            item={e.item}
            index={e.index}
            pixelsPerSecond={p.pixelsPerSecond}
            selected={e.index === p.selectedIndex}
            dragging={e.index === p.draggingIndex}
            onPress={p.onPress}
            onRemove={p.onRemove}
          />
        ))}
      </div>
    </div>
  );
});

const Markers = memo(function Markers({
  spans,
  pixelsPerSecond,
}: {
  spans: readonly OverlapSpan[];
  pixelsPerSecond: number;
}) {
  return spans.map((m) => {
    const label = overlapLabel(m.overlapMs);
    const box = spanBox(m.startMs, m.overlapMs, pixelsPerSecond, MIN_MARKER_WIDTH);
    return (
      <div
        key={m.startMs}
        className="timeline-transition"
        title={`${label} transition overlap between Deck A and Deck B`}
        style={{ left: AXIS_START + box.left, width: box.width, top: MARKER_TOP }}
      >
        {label}
      </div>
    );
  });
});

interface HeaderProps {
  plans: Plans;
  busy: boolean;
  dirty: boolean;
  count: number;
  endMs: number;
  onZoomOut(): void;
  onZoomIn(): void;
}

function Header({ plans, busy, dirty, count, endMs, onZoomOut, onZoomIn }: HeaderProps) {
  const { openPlan, renamePlanLocally, commitPlanName, onSavePlan, setOpenPlan } = plans;
  return (
    <div className="timeline-header">
      <input
        className="timeline-name"
        value={openPlan?.plan.name ?? ""}
        onChange={(e) => renamePlanLocally(e.target.value)}
        onBlur={() => void commitPlanName()}
      />
      <span className="timeline-meta">{planSummary(count, endMs, formatDuration)}</span>
      <div className="timeline-zoom">
        <button type="button" title="Zoom out" onClick={onZoomOut}>
          −
        </button>
        <button type="button" title="Zoom in" onClick={onZoomIn}>
          +
        </button>
      </div>
      <AddTrack onAddTrack={plans.addTrackToPlan} />
      <button
        type="button"
        className="primary"
        disabled={busy || !dirty}
        onClick={() => void onSavePlan()}
      >
        {dirty ? "● Save" : "Saved"}
      </button>
      <button type="button" onClick={() => setOpenPlan(null)}>
        ← Back
      </button>
    </div>
  );
}

// "+ Add Track" and its search box: each change of the query searches at once;
// an answer counts only while the query is still the one it was sent for.
function AddTrack({ onAddTrack }: { onAddTrack(row: TrackRow): void }) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<TrackRow[]>([]);
  const current = useRef(query);

  const onQuery = (e: ChangeEvent<HTMLInputElement>) => {
    const text = e.target.value;
    current.current = text;
    setQuery(text);
    const q = text.trim();
    if (!q) {
      setResults([]);
      return;
    }
    callCommand<TrackPage>("search_tracks", { query: q, limit: 8 })
      .then((page) => {
        if (current.current === text) setResults(page.rows);
      })
      .catch(() => {});
  };
  const choose = (row: TrackRow) => {
    onAddTrack(row);
    current.current = "";
    setQuery("");
    setResults([]);
    setOpen(false);
  };

  return (
    <div className="timeline-add-wrap">
      <button type="button" onClick={() => setOpen((o) => !o)}>
        + Add Track
      </button>
      {open && (
        <div className="timeline-add-results">
          <input autoFocus placeholder="Search title, artist…" value={query} onChange={onQuery} />
          {results.map((r) => (
            <div key={r.id} className="timeline-add-row" onClick={() => choose(r)}>
              <span>{titleOrUntitled(r.title)}</span>
              <span className="timeline-add-artist">{artistOrUnknown(r.artist)}</span>
            </div>
          ))}
          {query.trim() !== "" && results.length === 0 && (
            <div className="timeline-add-row timeline-add-none">No matches.</div>
          )}
        </div>
      )}
    </div>
  );
}

interface UpNextSlotProps {
  deck: number;
  next: SetPlanItem | null;
  loaded: LoadedTrack | null;
  onLoad(deck: number, trackId: number): Promise<void>;
}

function UpNextSlot({ deck, next, loaded, onLoad }: UpNextSlotProps) {
  const letter = deckLetter(deck);
  return (
    <div className="timeline-upnext-slot">
      <LaneLabel deck={deck} />
      <span className="timeline-upnext-label">Up next:</span>
      {next ? (
        <>
          <span className="timeline-upnext-title">{titleOrUntitled(next.title)}</span>
          <span className="timeline-upnext-artist">{artistOrUnknown(next.artist)}</span>
          <button
            type="button"
            title={`Load onto Deck ${letter}`}
            onClick={() => void onLoad(deck, next.trackId)}
          >
            Load →
          </button>
        </>
      ) : (
        <span className="timeline-upnext-empty">
          nothing planned{loaded ? " after what's loaded" : ""}
        </span>
      )}
    </div>
  );
}

interface MixPanelProps {
  index: number | null;
  item: SetPlanItem | null;
  onUpdateMix(index: number, field: MixField, value: number): void;
}

function MixPanel({ index, item, onUpdateMix }: MixPanelProps) {
  return (
    <div className="timeline-mixer-sidebar">
      {index === null || !item ? (
        <div className="timeline-mixer-empty">Select a track to adjust its gain and EQ.</div>
      ) : (
        <>
          <div className="timeline-mixer-swatch" style={{ background: trackColor(item.trackId) }} />
          <div className="timeline-mix-title">{titleOrUntitled(item.title)}</div>
          <div className="timeline-mix-artist">{artistOrUnknown(item.artist)}</div>
          {MIX_SLIDERS.map(({ caption, field }) => (
            <label key={field} className="timeline-mix-slider">
              <span className="timeline-mix-label">{caption}</span>
              <input
                type="range"
                min={-12}
                max={12}
                step={0.5}
                value={mixValue(item[field])}
                onChange={(e) => onUpdateMix(index, field, Number(e.target.value))}
              />
              <span className="timeline-mix-value">{mixValueText(item[field])}</span>
            </label>
          ))}
        </>
      )}
    </div>
  );
}

interface BlockProps {
  item: SetPlanItem;
  index: number;
  pixelsPerSecond: number;
  selected: boolean;
  dragging: boolean;
  onPress(index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>): void;
  onRemove(index: number): void;
}

// Memoized: an edit redraws only the blocks it changed.
const Block = memo(function Block(p: BlockProps) {
  const { item, index, pixelsPerSecond, selected, dragging } = p;
  const color = trackColor(item.trackId);
  const box = blockBox(item, pixelsPerSecond);
  return (
    <div
      className={"timeline-block" + (selected ? " selected" : "") + (dragging ? " dragging" : "")}
      title={BLOCK_TOOLTIP}
      style={{
        left: box.left,
        width: box.width,
        background: `rgba(${hexToRgbTriplet(color)},${selected ? 0.32 : 0.2})`,
        borderColor: color,
      }}
      onPointerDown={(e) => p.onPress(index, item, e)}
    >
      <div className="timeline-block-header" style={{ background: color }}>
        <span className="timeline-block-title">{titleOrUntitled(item.title)}</span>
        <span
          className="timeline-block-remove"
          title="Remove from plan"
          // Not a drag: a captured pointer would take the click away from the mark.
          onPointerDown={(e) => e.stopPropagation()}
          onClick={() => p.onRemove(index)}
        >
          ×
        </span>
      </div>
      <div className="timeline-block-meta">{blockMeta(item)}</div>
    </div>
  );
});
