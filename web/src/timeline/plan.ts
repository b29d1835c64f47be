// The set-plan editor's rules and geometry: placement of an added track, lane
// lists, overlaps, zoom and drag targets. Plain functions of the working list,
// recomputed from scratch on every edit.
import type { LoadedTrack, SetPlanItem, TrackRow } from "../lib/types";

// Geometry in CSS px.
export const RULER_BLOCK_HEIGHT = 56; // a 16 px ruler, then 40 px of space
export const LANE_HEIGHT = 64;
export const LANE_GAP = 32;
export const AXIS_START = 28; // a 20 px lane label and 8 px of space
export const MIN_BLOCK_WIDTH = 24;
export const MIN_MARKER_WIDTH = 4;
export const MARKER_HEIGHT = 16;
// Centred in the gap between the two lanes.
export const MARKER_TOP = RULER_BLOCK_HEIGHT + LANE_HEIGHT + LANE_GAP / 2 - MARKER_HEIGHT / 2;
export const MIN_CANVAS_WIDTH = 700;
export const CANVAS_TAIL = 200;
// Both engines lay out at most about 33 million px; a plan longer than this
// (over 55 hours even at the closest zoom) ends at the canvas's edge.
export const MAX_CANVAS_WIDTH = 16_000_000;
export const TICK_STEP_MS = 30_000;

export const ZOOM_START = 12;
export const ZOOM_MIN = 2;
export const ZOOM_MAX = 80;
const ZOOM_FACTOR = 1.5;

// A new track starts this long before the last one ends, to mix across.
export const ADD_OVERLAP_MS = 30_000;

export const blockPalette = [
  "#4d9fff",
  "#52e0c4",
  "#ffb86e",
  "#ff6ec7",
  "#c48eff",
  "#ffe066",
  "#6ee7ff",
  "#8fd14f",
] as const;

// One colour per track in every plan; temporary (negative) ids work too.
export function trackColor(trackId: number): string {
  return blockPalette[((trackId % 8) + 8) % 8];
}

// "#rrggbb" as "r,g,b" for an rgba() colour.
export function hexToRgbTriplet(hex: string): string {
  const n = parseInt(hex.slice(1, 7), 16);
  return `${(n >> 16) & 255},${(n >> 8) & 255},${n & 255}`;
}

export function xOfMs(ms: number, pixelsPerSecond: number): number {
  return (ms / 1000) * pixelsPerSecond;
}

// x on the canvas (from the axis start), held inside the canvas whatever the time.
export function canvasX(ms: number, pixelsPerSecond: number): number {
  return Math.min(MAX_CANVAS_WIDTH - AXIS_START, xOfMs(ms, pixelsPerSecond));
}

// A span's left and width on the canvas: at least `minWidth`, cut at the edge.
export function spanBox(
  startMs: number,
  durationMs: number,
  pixelsPerSecond: number,
  minWidth: number,
): { left: number; width: number } {
  const left = Math.min(
    canvasX(startMs, pixelsPerSecond),
    MAX_CANVAS_WIDTH - AXIS_START - minWidth,
  );
  const width = Math.max(minWidth, xOfMs(durationMs, pixelsPerSecond));
  return { left, width: Math.min(width, MAX_CANVAS_WIDTH - AXIS_START - left) };
}

export function blockBox(item: SetPlanItem, pixelsPerSecond: number) {
  return spanBox(item.startMs, item.durationMs, pixelsPerSecond, MIN_BLOCK_WIDTH);
}

export function planEndMs(items: readonly SetPlanItem[]): number {
  let end = 0;
  for (const it of items) end = Math.max(end, it.startMs + it.durationMs);
  return end;
}

export function canvasWidth(endMs: number, pixelsPerSecond: number): number {
  return Math.min(
    MAX_CANVAS_WIDTH,
    Math.max(MIN_CANVAS_WIDTH, xOfMs(endMs, pixelsPerSecond) + CANVAS_TAIL),
  );
}

// Tick times: every 30 s up to and including two steps past the last whole step
// the plan reaches, of those only the ones from `fromMs` to `toMs`: a plan of
// any length draws the few ticks around the view.
export function rulerTicks(endMs: number, fromMs: number, toMs: number): number[] {
  const first = Math.max(0, Math.ceil(fromMs / TICK_STEP_MS));
  const last = Math.min(Math.floor(endMs / TICK_STEP_MS) + 2, Math.floor(toMs / TICK_STEP_MS));
  const ticks: number[] = [];
  for (let i = first; i <= last; i++) ticks.push(i * TICK_STEP_MS);
  return ticks;
}

// The time window of ticks to draw for a scroll area showing canvas x from
// `left` to `left + width`: the view and one view's width on either side, in
// whole tick steps so that a short scroll keeps the same window, and never past
// the canvas's bound.
export function tickWindow(
  left: number,
  width: number,
  pixelsPerSecond: number,
): { fromMs: number; toMs: number } {
  const stepPx = xOfMs(TICK_STEP_MS, pixelsPerSecond);
  const w = Math.max(width, MIN_CANVAS_WIDTH);
  const first = Math.floor((left - w - AXIS_START) / stepPx);
  const last = Math.min(
    Math.ceil((left + 2 * w) / stepPx),
    Math.floor((MAX_CANVAS_WIDTH - AXIS_START) / stepPx),
  );
  return { fromMs: first * TICK_STEP_MS, toMs: last * TICK_STEP_MS };
}

export interface LaneEntry {
  item: SetPlanItem;
  index: number; // position in the working list
}

// The items of one lane (deck 0 = A, 1 = B) by start; equal starts keep list order.
export function laneList(items: readonly SetPlanItem[], deck: number): LaneEntry[] {
  const lane: LaneEntry[] = [];
  items.forEach((item, index) => {
    if (item.deck === deck) lane.push({ item, index });
  });
  // Array.prototype.sort is stable.
  return lane.sort((a, b) => a.item.startMs - b.item.startMs);
}

// The positions in `items` of the blocks drawn in one lane's row, by start. A
// dragged block stays in the row it was pressed in, ordered where it was
// pressed, until the drop: it stays the element that holds the pointer, and the
// rows themselves don't change while it moves. It is drawn offset into the lane
// it is on.
export function laneRow(
  items: readonly SetPlanItem[],
  deck: number,
  drag: { index: number; originMs: number; originDeck: number } | null,
): number[] {
  const row: { index: number; startMs: number }[] = [];
  items.forEach((item, index) => {
    const held = drag !== null && drag.index === index;
    if ((held ? drag.originDeck : item.deck) === deck)
      row.push({ index, startMs: held ? drag.originMs : item.startMs });
  });
  return row.sort((a, b) => a.startMs - b.startMs).map((e) => e.index);
}

// The plan's end as the ruler sees it, in whole tick steps: its ticks are the
// same for every end within one step.
export function rulerEndMs(endMs: number): number {
  return Math.floor(endMs / TICK_STEP_MS) * TICK_STEP_MS;
}

export interface OverlapSpan {
  startMs: number;
  overlapMs: number;
}

// One lane as the times it plays: its items' spans joined where they overlap
// (spans that only touch stay apart), in time order; zero-length items play
// nothing.
function laneCover(lane: readonly LaneEntry[]): [number, number][] {
  const out: [number, number][] = [];
  for (const { item } of lane) {
    const start = item.startMs;
    const end = start + item.durationMs;
    if (end <= start) continue;
    const last = out[out.length - 1];
    if (last && start < last[1]) last[1] = Math.max(last[1], end);
    else out.push([start, end]);
  }
  return out;
}

// Where lane A and lane B play at once, as the overlap markers show it: every
// pair of a lane-A and a lane-B item (not only neighbours) overlaps over the
// later start to the earlier end; pairs whose overlaps overlap each other are
// drawn as one span. Linear after the lanes' sort, so a thousand items stacked
// at one time make one marker rather than a quarter of a million.
export function overlapSpans(
  laneA: readonly LaneEntry[],
  laneB: readonly LaneEntry[],
): OverlapSpan[] {
  const a = laneCover(laneA);
  const b = laneCover(laneB);
  const out: OverlapSpan[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    const startMs = Math.max(a[i][0], b[j][0]);
    const endMs = Math.min(a[i][1], b[j][1]);
    // The pieces are apart from one another: they may touch, never overlap.
    if (endMs > startMs) out.push({ startMs, overlapMs: endMs - startMs });
    if (a[i][1] < b[j][1]) i++;
    else j++;
  }
  return out;
}

export function overlapLabel(overlapMs: number): string {
  return `${(overlapMs / 1000).toFixed(1)}s`;
}

// The item an added track becomes: on the other lane from the last item in list
// order, starting 30 s before that item ends (never before 0).
export function placeNewItem(
  items: readonly SetPlanItem[],
  row: TrackRow,
  nowMs: number,
): SetPlanItem {
  const last = items.length > 0 ? items[items.length - 1] : null;
  return {
    id: -nowMs,
    trackId: row.id,
    title: row.title,
    artist: row.artist,
    bpm: row.bpm,
    key: row.key,
    durationMs: row.duration_ms,
    deck: last && last.deck === 0 ? 1 : 0,
    startMs: last ? Math.max(0, last.startMs + last.durationMs - ADD_OVERLAP_MS) : 0,
    gainDb: 0,
    eqLowDb: 0,
    eqMidDb: 0,
    eqHighDb: 0,
  };
}

export function moveItem(
  items: readonly SetPlanItem[],
  index: number,
  startMs: number,
  deck: number,
): SetPlanItem[] {
  return items.map((it, i) => (i === index ? { ...it, startMs: Math.max(0, startMs), deck } : it));
}

export type MixField = "gainDb" | "eqLowDb" | "eqMidDb" | "eqHighDb";

export function setItemMix(
  items: readonly SetPlanItem[],
  index: number,
  field: MixField,
  value: number,
): SetPlanItem[] {
  return items.map((it, i) => (i === index ? { ...it, [field]: value } : it));
}

export function removeItem(items: readonly SetPlanItem[], index: number): SetPlanItem[] {
  return items.filter((_, i) => i !== index);
}

export function zoomIn(pixelsPerSecond: number): number {
  return Math.min(ZOOM_MAX, pixelsPerSecond * ZOOM_FACTOR);
}

export function zoomOut(pixelsPerSecond: number): number {
  return Math.max(ZOOM_MIN, pixelsPerSecond / ZOOM_FACTOR);
}

export interface Drag {
  index: number;
  startX: number;
  startY: number;
  originMs: number;
  originDeck: number;
}

// Where a dragged block goes for the pointer at window coordinates (x, y): more
// than half a lane down means lane B and more than half a lane up lane A,
// wherever the drag began. The start is clamped at 0 by moveItem.
export function dragTarget(
  drag: Drag,
  x: number,
  y: number,
  pixelsPerSecond: number,
): { startMs: number; deck: number } {
  const dxMs = ((x - drag.startX) / pixelsPerSecond) * 1000;
  const dy = y - drag.startY;
  const half = LANE_HEIGHT / 2;
  const deck = dy > half ? 1 : dy < -half ? 0 : drag.originDeck;
  return { startMs: Math.round(drag.originMs + dxMs), deck };
}

// The item to load next on a deck: the one after what the deck holds in that
// lane's order, the lane's first when the deck holds nothing of the lane, none
// after the lane's last.
export function upNextFor(
  items: readonly SetPlanItem[],
  deck: number,
  loaded: LoadedTrack | null,
): SetPlanItem | null {
  const lane = laneList(items, deck);
  if (lane.length === 0) return null;
  if (!loaded) return lane[0].item;
  const at = lane.findIndex((e) => e.item.trackId === loaded.trackId);
  if (at < 0) return lane[0].item;
  return at + 1 < lane.length ? lane[at + 1].item : null;
}

export function planSummary(count: number, endMs: number, format: (ms: number) => string): string {
  return `${count} ${count === 1 ? "track" : "tracks"} · ${format(endMs)}`;
}

export function blockMeta(item: SetPlanItem): string {
  const bpm = item.bpm ? String(Math.round(item.bpm)) : "—";
  return item.key ? `${bpm} · ${item.key}` : bpm;
}

// A mix value that arrived as null (stored as a number that isn't finite) reads
// as 0 on its slider and as "—" beside it.
export function mixValue(value: number | null): number {
  return value ?? 0;
}

export function mixValueText(value: number | null): string {
  return value === null ? "—" : value.toFixed(1);
}

// What a save sends: the working list in list order, display fields left out; a
// mix value without a number is saved as the slider shows it.
export function toItemsIn(items: readonly SetPlanItem[]) {
  return items.map((it) => ({
    trackId: it.trackId,
    deck: it.deck,
    startMs: it.startMs,
    gainDb: mixValue(it.gainDb),
    eqLowDb: mixValue(it.eqLowDb),
    eqMidDb: mixValue(it.eqMidDb),
    eqHighDb: mixValue(it.eqHighDb),
  }));
}

// A new plan's name: "Plan " and today's date in the locale's default form.
export function newPlanName(now: Date): string {
  return `Plan ${now.toLocaleDateString()}`;
}
