import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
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
  dragTarget,
  hexToRgbTriplet,
  laneList,
  laneRow,
  mixValue,
  mixValueText,
  overlapLabel,
  overlapSpans,
  planEndMs,
  planSummary,
  rulerEndMs,
  rulerTicks,
  spanBox,
  tickWindow,
  trackColor,
  upNextFor,
  xOfMs,
  zoomIn,
  zoomOut,
  type Drag,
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
  // The blocks read their items from here, so an edit renders only the blocks
  // whose item it changed: never the lanes, nor the other blocks.
  const [store] = useState(itemStore);
  store.publish(items);
  useLayoutEffect(() => store.changed(), [store, items]);
  const itemsNow = useRef(items);
  useLayoutEffect(() => {
    itemsNow.current = items;
  }, [items]);

  // Every move of a drag is an edit of the plan (`moveItem`), rendered before
  // the next frame, and everything that depends on the plan follows it. The
  // pressed block stays the element that holds the pointer and the grabbing
  // cursor until the drop, a lane change included: it stays in the row it was
  // pressed in, drawn on the lane it is on. The drag lives on the window, where
  // the captured pointer's moves arrive wherever the pointer goes.
  const [drag, setDrag] = useState<Drag | null>(null);
  const stopDrag = useRef<(() => void) | null>(null);
  useEffect(() => () => stopDrag.current?.(), []);

  const onPress = useCallback(
    (index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>) => {
      if (e.button !== 0) return;
      stopDrag.current?.();
      e.currentTarget.setPointerCapture(e.pointerId);
      const started: Drag = {
        index,
        startX: e.clientX,
        startY: e.clientY,
        originMs: item.startMs,
        originDeck: item.deck,
      };
      const pointerId = e.pointerId;
      const zoom = pixelsPerSecond;
      // The item as this drag last left it: a list replaced meanwhile (a save's
      // reload) ends the drag and keeps its own items.
      let mine = item;
      const move = (ev: PointerEvent) => {
        if (ev.pointerId !== pointerId) return;
        if (itemsNow.current[index] !== mine) {
          stop();
          return;
        }
        const target = dragTarget(started, ev.clientX, ev.clientY, zoom);
        flushSync(() => moveItem(index, target.startMs, target.deck));
        mine = itemsNow.current[index];
      };
      const end = (ev: PointerEvent) => {
        if (ev.pointerId === pointerId) stop();
      };
      const stop = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("pointercancel", end);
        document.documentElement.classList.remove(DRAGGING_CLASS);
        stopDrag.current = null;
        setDrag(null);
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", end);
      window.addEventListener("pointercancel", end);
      document.documentElement.classList.add(DRAGGING_CLASS);
      stopDrag.current = stop;
      setSelectedIndex(index);
      setDrag(started);
    },
    [moveItem, pixelsPerSecond],
  );

  const laneA = useMemo(() => laneList(items, 0), [items]);
  const laneB = useMemo(() => laneList(items, 1), [items]);
  // The rows change only when a block joins or leaves one, the markers only
  // when one of them changes: views of equal values are the same values.
  const rowsKey = JSON.stringify([0, 1].map((deck) => laneRow(items, deck, drag)));
  const rows = useMemo(() => JSON.parse(rowsKey) as number[][], [rowsKey]);
  const markersKey = JSON.stringify(overlapSpans(laneA, laneB));
  const markers = useMemo(() => JSON.parse(markersKey) as OverlapSpan[], [markersKey]);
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
            <Ruler
              endMs={rulerEndMs(endMs)}
              pixelsPerSecond={pixelsPerSecond}
              scroller={scroller}
            />
            {items.length === 0 && (
              <div className="empty timeline-empty">
                Empty plan — click &quot;+ Add Track&quot; to start laying out your set.
              </div>
            )}
            {rows.map((row, deck) => (
              <Lane
                key={deck}
                deck={deck}
                row={row}
                store={store}
                pixelsPerSecond={pixelsPerSecond}
                selectedIndex={selectedIndex}
                drag={drag}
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

// The working list as the blocks read it: set as the editor renders, announced
// once the edit is committed, so each block renders when its own item changed.
interface ItemStore {
  items: readonly SetPlanItem[];
  publish(items: readonly SetPlanItem[]): void;
  changed(): void;
  subscribe(listener: () => void): () => void;
}

function itemStore(): ItemStore {
  const listeners = new Set<() => void>();
  const store: ItemStore = {
    items: [],
    publish: (items) => void (store.items = items),
    changed: () => listeners.forEach((l) => l()),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return store;
}

interface LaneProps {
  deck: number;
  row: readonly number[];
  store: ItemStore;
  pixelsPerSecond: number;
  selectedIndex: number | null;
  drag: Drag | null;
  onPress(index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>): void;
  onRemove(index: number): void;
}

const Lane = memo(function Lane(p: LaneProps) {
  return (
    <div className="timeline-lane">
      <LaneLabel deck={p.deck} />
      <div className="timeline-track-lane">
        {p.row.map((index) => (
          <Block
            // Positions are unique; temporary ids made in one millisecond need not be.
            key={index}
            index={index}
            rowDeck={p.deck}
            store={p.store}
            pixelsPerSecond={p.pixelsPerSecond}
            selected={index === p.selectedIndex}
            pressedAtMs={p.drag?.index === index ? p.drag.originMs : null}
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
      <PlanName
        name={openPlan?.plan.name ?? ""}
        onRename={renamePlanLocally}
        onCommit={commitPlanName}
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

// Its own component: an edit of the items leaves the field alone.
const PlanName = memo(function PlanName(p: {
  name: string;
  onRename(name: string): void;
  onCommit(): Promise<void>;
}) {
  return (
    <input
      className="timeline-name"
      value={p.name}
      onChange={(e) => p.onRename(e.target.value)}
      onBlur={() => void p.onCommit()}
    />
  );
});

// "+ Add Track" and its search box: each change of the query searches at once;
// an answer counts only while the query is still the one it was sent for.
const AddTrack = memo(function AddTrack({ onAddTrack }: { onAddTrack(row: TrackRow): void }) {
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
});

interface UpNextSlotProps {
  deck: number;
  next: SetPlanItem | null;
  loaded: LoadedTrack | null;
  onLoad(deck: number, trackId: number): Promise<void>;
}

const UpNextSlot = memo(function UpNextSlot({ deck, next, loaded, onLoad }: UpNextSlotProps) {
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
});

interface MixPanelProps {
  index: number | null;
  item: SetPlanItem | null;
  onUpdateMix(index: number, field: MixField, value: number): void;
}

// Renders again only when what it shows changes: not for a move of its item.
const MixPanel = memo(function MixPanel({ index, item, onUpdateMix }: MixPanelProps) {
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
}, sameMixPanel);

function sameMixPanel(a: MixPanelProps, b: MixPanelProps): boolean {
  if (a.index !== b.index || a.onUpdateMix !== b.onUpdateMix) return false;
  if (a.item === b.item) return true;
  if (!a.item || !b.item) return false;
  const shown = ["trackId", "title", "artist", ...MIX_SLIDERS.map((s) => s.field)] as const;
  return shown.every((k) => a.item?.[k] === b.item?.[k]);
}

interface BlockProps {
  index: number;
  // The lane of the row the block is drawn in.
  rowDeck: number;
  store: ItemStore;
  pixelsPerSecond: number;
  selected: boolean;
  // While the block is dragged: its start at the press.
  pressedAtMs: number | null;
  onPress(index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>): void;
  onRemove(index: number): void;
}

// Memoized, and reading its own item: an edit redraws only the blocks it changed.
const Block = memo(function Block(p: BlockProps) {
  const { index, rowDeck, store, pixelsPerSecond, selected, pressedAtMs } = p;
  const item = useSyncExternalStore(store.subscribe, () => store.items[index]);
  const color = trackColor(item.trackId);
  const box = blockBox(item, pixelsPerSecond);
  const dragging = pressedAtMs !== null;
  // A dragged block keeps its place in the layout and moves on its own layer,
  // into the other lane's row when it is on that lane.
  const left = dragging
    ? blockBox({ ...item, startMs: pressedAtMs }, pixelsPerSecond).left
    : box.left;
  const dy = (item.deck - rowDeck) * LANE_PITCH;
  return (
    <div
      className={"timeline-block" + (selected ? " selected" : "") + (dragging ? " dragging" : "")}
      title={BLOCK_TOOLTIP}
      style={{
        left,
        width: box.width,
        transform: dragging ? `translate(${box.left - left}px,${dy}px)` : undefined,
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
