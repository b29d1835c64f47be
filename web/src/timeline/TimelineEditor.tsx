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
  MARKER_TOP,
  MIN_MARKER_WIDTH,
  ZOOM_START,
  blockMeta,
  blockWidth,
  canvasWidth,
  dragTarget,
  hexToRgbTriplet,
  laneList,
  overlapLabel,
  overlaps,
  planEndMs,
  planSummary,
  rulerTicks,
  trackColor,
  upNextFor,
  xOfMs,
  zoomIn,
  zoomOut,
  type Drag,
  type LaneEntry,
  type MixField,
} from "./plan";
import type { Plans } from "./usePlans";

export interface TimelineEditorProps {
  plans: Plans;
  decks: Decks;
  feedback: Feedback;
}

const BLOCK_TOOLTIP =
  "Drag to reposition. Drag up/down to switch decks. Overlap the other lane to preview a transition.";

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

  // The drag lives on the window once the block has the pointer: a move across
  // lanes redraws the block inside the other lane, and the drag must go on.
  const drag = useRef<(Drag & { pointerId: number; pixelsPerSecond: number }) | null>(null);
  const [dragging, setDragging] = useState<{ index: number; pointerId: number } | null>(null);
  const stopDrag = useRef<(() => void) | null>(null);
  useEffect(() => () => stopDrag.current?.(), []);

  const onPress = useCallback(
    (index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>) => {
      if (e.button !== 0) return;
      stopDrag.current?.();
      e.currentTarget.setPointerCapture(e.pointerId);
      setSelectedIndex(index);
      setDragging({ index, pointerId: e.pointerId });
      drag.current = {
        index,
        startX: e.clientX,
        startY: e.clientY,
        originMs: item.startMs,
        originDeck: item.deck,
        pointerId: e.pointerId,
        pixelsPerSecond,
      };
      const move = (ev: PointerEvent) => {
        const d = drag.current;
        if (!d || ev.pointerId !== d.pointerId) return;
        const t = dragTarget(d, ev.clientX, ev.clientY, d.pixelsPerSecond);
        // Drawn in the frame of the event itself, not one frame later.
        flushSync(() => moveItem(d.index, t.startMs, t.deck));
      };
      const end = (ev: PointerEvent) => {
        if (drag.current && ev.pointerId === drag.current.pointerId) stop();
      };
      const stop = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("pointercancel", end);
        drag.current = null;
        stopDrag.current = null;
        setDragging(null);
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", end);
      window.addEventListener("pointercancel", end);
      stopDrag.current = stop;
    },
    [moveItem, pixelsPerSecond],
  );

  const laneA = useMemo(() => laneList(items, 0), [items]);
  const laneB = useMemo(() => laneList(items, 1), [items]);
  const markers = useMemo(() => overlaps(laneA, laneB), [laneA, laneB]);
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
        <div className="timeline-canvas-scroll">
          <div className="timeline-canvas" style={{ width: canvasWidth(endMs, pixelsPerSecond) }}>
            <div className="timeline-ruler">
              {rulerTicks(endMs).map((t) => (
                <span
                  key={t}
                  className="timeline-tick"
                  style={{ left: AXIS_START + xOfMs(t, pixelsPerSecond) }}
                >
                  {formatDuration(t)}
                </span>
              ))}
            </div>
            {items.length === 0 && (
              <div className="empty timeline-empty">
                Empty plan — click &quot;+ Add Track&quot; to start laying out your set.
              </div>
            )}
            {[laneA, laneB].map((lane, deck) => (
              <div key={deck} className="timeline-lane">
                <LaneLabel deck={deck} />
                <div className="timeline-track-lane">
                  {lane.map((e: LaneEntry) => (
                    <Block
                      // Positions are unique; temporary ids made in one
                      // millisecond need not be.
                      key={e.index}
                      item={e.item}
                      index={e.index}
                      pixelsPerSecond={pixelsPerSecond}
                      selected={e.index === selectedIndex}
                      dragPointer={dragging?.index === e.index ? dragging.pointerId : null}
                      onPress={onPress}
                      onRemove={plans.removeItem}
                    />
                  ))}
                </div>
              </div>
            ))}
            {markers.map((m) => {
              const label = overlapLabel(m.overlapMs);
              return (
                <div
                  key={`${m.ai}:${m.bi}`}
                  className="timeline-transition"
                  title={`${label} transition overlap between Deck A and Deck B`}
                  style={{
                    left: AXIS_START + xOfMs(m.startMs, pixelsPerSecond),
                    width: Math.max(MIN_MARKER_WIDTH, xOfMs(m.overlapMs, pixelsPerSecond)),
                    top: MARKER_TOP,
                  }}
                >
                  {label}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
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
                value={item[field]}
                onChange={(e) => onUpdateMix(index, field, Number(e.target.value))}
              />
              <span className="timeline-mix-value">{item[field].toFixed(1)}</span>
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
  // The pointer of a drag of this block, while it lasts.
  dragPointer: number | null;
  onPress(index: number, item: SetPlanItem, e: ReactPointerEvent<HTMLDivElement>): void;
  onRemove(index: number): void;
}

// Memoized: a drag move redraws only the moved block.
const Block = memo(function Block(p: BlockProps) {
  const { item, index, pixelsPerSecond, selected, dragPointer } = p;
  const ref = useRef<HTMLDivElement>(null);
  // A block redrawn in the other lane mid-drag is a new element: it takes the
  // pointer back so the rest of the drag still reaches it.
  useLayoutEffect(() => {
    const el = ref.current;
    if (dragPointer !== null && el && !el.hasPointerCapture(dragPointer)) {
      try {
        el.setPointerCapture(dragPointer);
      } catch {
        // The pointer was released meanwhile; the window listeners end the drag.
      }
    }
  }, [dragPointer]);
  const color = trackColor(item.trackId);
  return (
    <div
      ref={ref}
      className={
        "timeline-block" + (selected ? " selected" : "") + (dragPointer !== null ? " dragging" : "")
      }
      title={BLOCK_TOOLTIP}
      style={{
        left: xOfMs(item.startMs, pixelsPerSecond),
        width: blockWidth(item.durationMs, pixelsPerSecond),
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
