import { describe, expect, it } from "vitest";
import type { LoadedTrack, SetPlanItem, TrackRow } from "../lib/types";
import {
  dragTarget,
  hexToRgbTriplet,
  MAX_CANVAS_WIDTH,
  blockBox,
  canvasWidth,
  laneList,
  laneRow,
  mixValueText,
  moveItem,
  overlapSpans,
  placeNewItem,
  planEndMs,
  rulerEndMs,
  rulerTicks,
  tickWindow,
  toItemsIn,
  trackColor,
  upNextFor,
  zoomIn,
  zoomOut,
  type Drag,
} from "./plan";

const MIN4 = 240_000;

function row(id: number, durationMs = MIN4): TrackRow {
  return {
    id,
    title: `T${id}`,
    artist: "A",
    genre: null,
    bpm: 124,
    key: "Am",
    duration_ms: durationMs,
    hot_cues: 0,
    hash_state: "done",
    energy: null,
  };
}

function item(trackId: number, deck: number, startMs: number, durationMs = MIN4): SetPlanItem {
  return {
    id: trackId,
    trackId,
    title: `T${trackId}`,
    artist: null,
    bpm: null,
    key: null,
    durationMs,
    deck,
    startMs,
    gainDb: 0,
    eqLowDb: 0,
    eqMidDb: 0,
    eqHighDb: 0,
  };
}

function addAll(start: SetPlanItem[], rows: TrackRow[]): SetPlanItem[] {
  let items = start;
  rows.forEach((r, i) => (items = [...items, placeNewItem(items, r, 1_000 + i)]));
  return items;
}

describe("placing an added track", () => {
  it.each([
    {
      name: "three 4-minute tracks alternate lanes, each 30 s before the last ends",
      start: [],
      rows: [row(1), row(2), row(3)],
      want: [
        [0, 0],
        [1, 210_000],
        [0, 420_000],
      ],
    },
    {
      name: "after a 15 s item at 10 s the start stops at 0",
      start: [item(9, 0, 10_000, 15_000)],
      rows: [row(1)],
      want: [
        [0, 10_000],
        [1, 0],
      ],
    },
    {
      name: "the last item in list order decides, not the latest in time",
      start: [item(8, 0, 600_000), item(9, 1, 0, 60_000)],
      rows: [row(1)],
      want: [
        [0, 600_000],
        [1, 0],
        [0, 30_000],
      ],
    },
  ])("$name", ({ start, rows, want }) => {
    const items = addAll(start, rows);
    expect(items.map((i) => [i.deck, i.startMs])).toEqual(want);
  });

  it("takes a negative temporary id, the row's fields and zero mix values", () => {
    const it = placeNewItem([], { ...row(7, 0), bpm: null, title: null }, 1_765_000_000_123);
    expect(it).toEqual({
      id: -1_765_000_000_123,
      trackId: 7,
      title: null,
      artist: "A",
      bpm: null,
      key: "Am",
      durationMs: 0,
      deck: 0,
      startMs: 0,
      gainDb: 0,
      eqLowDb: 0,
      eqMidDb: 0,
      eqHighDb: 0,
    });
  });
});

describe("overlaps and the plan's end", () => {
  it.each([
    {
      name: "three added 4-minute tracks give two 30 s markers",
      items: addAll([], [row(1), row(2), row(3)]),
      want: [
        { startMs: 210_000, overlapMs: 30_000 },
        { startMs: 420_000, overlapMs: 30_000 },
      ],
      end: 660_000,
    },
    {
      name: "two lane-B items over one lane-A item give two markers, whatever the list order",
      items: [item(2, 1, 50_000, 20_000), item(1, 0, 0, 100_000), item(3, 1, 10_000, 20_000)],
      want: [
        { startMs: 10_000, overlapMs: 20_000 },
        { startMs: 50_000, overlapMs: 20_000 },
      ],
      end: 100_000,
    },
    {
      name: "overlaps on one lane give none",
      items: [item(1, 0, 0), item(2, 0, 1_000), item(3, 1, 500_000)],
      want: [],
      end: 740_000,
    },
    {
      name: "a zero-length block inside the other lane's item overlaps nothing",
      items: [item(1, 0, 0), item(2, 1, 60_000, 0)],
      want: [],
      end: MIN4,
    },
    {
      name: "touching ends do not overlap",
      items: [item(1, 0, 0, 60_000), item(2, 1, 60_000, 60_000)],
      want: [],
      end: 120_000,
    },
    {
      name: "a pair beyond neighbours still counts",
      items: [item(1, 0, 0, 300_000), item(2, 1, 0, 10_000), item(3, 1, 200_000, 10_000)],
      want: [
        { startMs: 0, overlapMs: 10_000 },
        { startMs: 200_000, overlapMs: 10_000 },
      ],
      end: 300_000,
    },
    {
      name: "a thousand items stacked at 0 make one marker",
      items: Array.from({ length: 1000 }, (_, i) => item(i + 1, i % 2, 0)),
      want: [{ startMs: 0, overlapMs: MIN4 }],
      end: MIN4,
    },
    {
      name: "pair overlaps that overlap each other are one marker",
      items: [item(1, 0, 0, 150_000), item(2, 0, 100_000, 100_000), item(3, 1, 50_000)],
      want: [{ startMs: 50_000, overlapMs: 150_000 }],
      end: 290_000,
    },
    {
      name: "pair overlaps that only touch stay two markers",
      items: [item(1, 0, 0, 10_000), item(2, 0, 10_000, 10_000), item(3, 1, 5_000, 10_000)],
      want: [
        { startMs: 5_000, overlapMs: 5_000 },
        { startMs: 10_000, overlapMs: 5_000 },
      ],
      end: 20_000,
    },
    { name: "an empty plan", items: [], want: [], end: 0 },
  ])("$name", ({ items, want, end }) => {
    expect(overlapSpans(laneList(items, 0), laneList(items, 1))).toEqual(want);
    expect(planEndMs(items)).toBe(end);
  });

  // Every pair of a lane-A and a lane-B item, straight from the rule: the
  // markers cover exactly the times some pair overlaps.
  it("markers cover exactly the pairs' overlaps on scattered plans", () => {
    let seed = 7;
    const rand = (n: number) => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) % n;
    for (let round = 0; round < 50; round++) {
      const items = Array.from({ length: 1 + rand(30) }, (_, i) =>
        item(i + 1, rand(2), rand(40) * 1_000, rand(4) === 0 ? 0 : rand(15) * 1_000),
      );
      const pairs: [number, number][] = [];
      for (const a of items.filter((x) => x.deck === 0))
        for (const b of items.filter((x) => x.deck === 1)) {
          const s = Math.max(a.startMs, b.startMs);
          const e = Math.min(a.startMs + a.durationMs, b.startMs + b.durationMs);
          if (e > s) pairs.push([s, e]);
        }
      const covered = (t: number) => pairs.some(([s, e]) => s < t && t < e);
      const spans = overlapSpans(laneList(items, 0), laneList(items, 1));
      // Sampled on the half seconds, where no start or end falls.
      for (let t = 500; t < 60_000; t += 1_000) {
        const inSpan = spans.some((m) => m.startMs < t && t < m.startMs + m.overlapMs);
        expect(inSpan).toBe(covered(t));
      }
      // Each marker begins and ends where some pair's overlap does.
      for (const m of spans) {
        expect(pairs.some(([s]) => s === m.startMs)).toBe(true);
        expect(pairs.some(([, e]) => e === m.startMs + m.overlapMs)).toBe(true);
      }
    }
  });

  it("lane lists sort by start and keep list order for equal starts", () => {
    const items = [item(1, 0, 5_000), item(2, 1, 0), item(3, 0, 0), item(4, 0, 0)];
    expect(laneList(items, 0).map((e) => e.index)).toEqual([2, 3, 0]);
    expect(laneList(items, 1).map((e) => e.index)).toEqual([1]);
  });

  it.each([
    [0, [0, 30_000, 60_000]],
    [29_999, [0, 30_000, 60_000]],
    [30_000, [0, 30_000, 60_000, 90_000]],
  ])("a plan ending at %i ms has ruler ticks %j", (end, ticks) => {
    expect(rulerTicks(end, -Infinity, Infinity)).toEqual(ticks);
  });
});

describe("the ruler's view of the plan's end", () => {
  it.each([0, 1, 29_999, 30_000, 59_999, 60_000, 14 * 60_000 + 30_000])(
    "%d ms draws the ticks of its whole step",
    (end) => {
      expect(rulerEndMs(end) % 30_000).toBe(0);
      expect(rulerTicks(rulerEndMs(end), -Infinity, Infinity)).toEqual(
        rulerTicks(end, -Infinity, Infinity),
      );
    },
  );
});

describe("plans of absurd length", () => {
  const forever = item(1, 0, 0, 1e15);
  it.each([
    { name: "the view at the start", left: 0, zoom: 12 },
    { name: "the view far out, zoomed out", left: 9_000_000, zoom: 2 },
    { name: "the view at the canvas's end, zoomed in", left: MAX_CANVAS_WIDTH - 1_000, zoom: 80 },
  ])("draws a handful of ticks around $name", ({ left, zoom }) => {
    const w = tickWindow(left, 1_000, zoom);
    const ticks = rulerTicks(1e15, w.fromMs, w.toMs);
    expect(ticks.length).toBeGreaterThan(0);
    expect(ticks.length).toBeLessThan(200);
    // Every tick of the view's own stretch is among them, none past the canvas.
    const firstInView = Math.ceil((((left - 28) / zoom) * 1000) / 30_000);
    const lastInView = Math.floor((((left + 1_000 - 28) / zoom) * 1000) / 30_000);
    for (let k = Math.max(0, firstInView); k <= lastInView; k++) {
      if (28 + k * 30 * zoom <= MAX_CANVAS_WIDTH) expect(ticks).toContain(k * 30_000);
    }
    for (const t of ticks) expect((t / 1000) * zoom + 28).toBeLessThanOrEqual(MAX_CANVAS_WIDTH);
  });

  it("the ticks of a 3e9 ms track start at 0:00 and follow the 30 s rule", () => {
    const w = tickWindow(0, 1_000, 12);
    expect(rulerTicks(3e9, w.fromMs, w.toMs).slice(0, 3)).toEqual([0, 30_000, 60_000]);
  });

  it("the canvas and the block stop at the canvas's bound", () => {
    expect(canvasWidth(1e15, 12)).toBe(MAX_CANVAS_WIDTH);
    const box = blockBox(forever, 12);
    expect(box.left).toBe(0);
    expect(box.left + box.width).toBeLessThanOrEqual(MAX_CANVAS_WIDTH);
    const late = blockBox(item(2, 1, 1e15, 240_000), 80);
    expect(late.width).toBeGreaterThanOrEqual(24);
    expect(late.left + late.width).toBeLessThanOrEqual(MAX_CANVAS_WIDTH);
  });

  it("a track added after it starts 30 s before its end", () => {
    const next = placeNewItem([forever], row(2), 1);
    expect([next.deck, next.startMs]).toEqual([1, 1e15 - 30_000]);
  });
});

describe("mix values without a number", () => {
  const noGain = { ...item(1, 0, 0), gainDb: null };
  it("read as a dash and are saved as 0", () => {
    expect(mixValueText(noGain.gainDb)).toBe("—");
    expect(mixValueText(-0.5)).toBe("-0.5");
    expect(toItemsIn([noGain])[0]).toEqual({
      trackId: 1,
      deck: 0,
      startMs: 0,
      gainDb: 0,
      eqLowDb: 0,
      eqMidDb: 0,
      eqHighDb: 0,
    });
  });
});

describe("zoom", () => {
  const steps = (from: number, step: (z: number) => number, n: number) => {
    const out: number[] = [];
    let z = from;
    for (let i = 0; i < n; i++) out.push((z = step(z)));
    return out;
  };
  it("zooms in from 12 to 80 and holds there", () => {
    expect(steps(12, zoomIn, 6)).toEqual([18, 27, 40.5, 60.75, 80, 80]);
  });
  it("zooms out from 12 to 2 and holds there", () => {
    const out = steps(12, zoomOut, 6);
    expect(out[0]).toBe(8);
    expect(out[1]).toBeCloseTo(5.333, 3);
    expect(out[2]).toBeCloseTo(3.556, 3);
    expect(out[3]).toBeCloseTo(2.37, 2);
    expect(out.slice(4)).toEqual([2, 2]);
  });
});

describe("drag targets", () => {
  const onA: Drag = { index: 0, startX: 500, startY: 300, originMs: 60_000, originDeck: 0 };
  const onB: Drag = { ...onA, originDeck: 1 };
  it.each([
    { name: "A, 40 px down goes to B", drag: onA, dx: 0, dy: 40, want: [60_000, 1] },
    { name: "B, 40 px down stays on B", drag: onB, dx: 0, dy: 40, want: [60_000, 1] },
    { name: "B, 40 px up goes to A", drag: onB, dx: 0, dy: -40, want: [60_000, 0] },
    { name: "A, 40 px up stays on A", drag: onA, dx: 0, dy: -40, want: [60_000, 0] },
    { name: "exactly 32 px down keeps the lane", drag: onA, dx: 0, dy: 32, want: [60_000, 0] },
    { name: "20 down, 300 right adds 25 s", drag: onA, dx: 300, dy: 20, want: [85_000, 0] },
    { name: "from B, 20 down keeps B", drag: onB, dx: 300, dy: 20, want: [85_000, 1] },
  ])("$name", ({ drag, dx, dy, want }) => {
    const t = dragTarget(drag, drag.startX + dx, drag.startY + dy, 12);
    expect([t.startMs, t.deck]).toEqual(want);
  });

  it("a drag left past the timeline's start stops at 0", () => {
    const t = dragTarget(onA, onA.startX - 1_000, onA.startY, 12);
    expect(t.startMs).toBeLessThan(0);
    const moved = moveItem([item(1, 0, 60_000)], 0, t.startMs, t.deck);
    expect(moved[0].startMs).toBe(0);
  });

  it("keeps a dragged block in the row it was pressed in, where it was pressed", () => {
    // Two on A (0 s, 100 s), one on B (50 s); the 0 s block dragged past the
    // others onto B.
    const items = [item(1, 0, 0), item(2, 0, 100_000), item(3, 1, 50_000)];
    const drag: Drag = { index: 0, startX: 0, startY: 0, originMs: 0, originDeck: 0 };
    const moved = moveItem(items, 0, 200_000, 1);
    expect([laneRow(moved, 0, drag), laneRow(moved, 1, drag)]).toEqual([[0, 1], [2]]);
    // Dropped, it is drawn in its lane's row, in start order.
    expect([laneRow(moved, 0, null), laneRow(moved, 1, null)]).toEqual([[1], [2, 0]]);
    expect(laneRow(items, 0, null)).toEqual(laneList(items, 0).map((e) => e.index));
  });

  it("rounds the start to whole milliseconds at any zoom", () => {
    expect(dragTarget(onA, onA.startX + 1, onA.startY, 18).startMs).toBe(60_056);
  });
});

describe("track colours", () => {
  it.each([
    [0, "#4d9fff"],
    [7, "#8fd14f"],
    [9, "#52e0c4"],
    [-1, "#8fd14f"],
    [-8, "#4d9fff"],
    [-1_765_000_000_123, "#ffe066"],
    [-1_765_000_000_122, "#6ee7ff"],
  ])("track %i is %s", (id, colour) => {
    expect(trackColor(id)).toBe(colour);
  });
  it("turns a colour into its rgb triplet", () => {
    expect(hexToRgbTriplet("#ffb86e")).toBe("255,184,110");
  });
});

describe("up next", () => {
  const loaded = (trackId: number): LoadedTrack => ({
    trackId,
    title: null,
    artist: null,
    durationMs: 0,
    bpm: null,
    key: null,
  });
  // Lane A in time order: 3, 1; lane B: 2.
  const items = [item(1, 0, 400_000), item(2, 1, 200_000), item(3, 0, 0)];
  it.each([
    { name: "nothing loaded: the lane's first", deck: 0, on: null, want: 3 },
    { name: "a track not in the lane: the lane's first", deck: 0, on: loaded(2), want: 3 },
    { name: "the lane's first loaded: the one after it", deck: 0, on: loaded(3), want: 1 },
    { name: "the lane's last loaded: nothing", deck: 0, on: loaded(1), want: null },
    { name: "lane B's only item loaded: nothing", deck: 1, on: loaded(2), want: null },
    { name: "an empty lane: nothing", deck: 1, on: null, want: null, list: [item(1, 0, 0)] },
  ])("$name", ({ deck, on, want, list }) => {
    expect(upNextFor(list ?? items, deck, on)?.trackId ?? null).toBe(want);
  });
});
