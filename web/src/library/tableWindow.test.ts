import { describe, expect, it } from "vitest";
import {
  AHEAD_ROWS,
  CELL_CHARS,
  MARGIN_ROWS,
  ROW_PX,
  cellText,
  cutTooltip,
  SPARE_ROWS,
  BATCH_ROWS,
  NO_ROWS,
  drawStep,
  holds,
  keptPool,
  poolSize,
  rowsInView,
  shownSlots,
  slotRows,
  topRow,
  viewRows,
  wantedRows,
  type Rows,
} from "./tableWindow";

describe("cellText", () => {
  it.each([
    ["short text is drawn whole", "Strings of Life", 300, "Strings of Life"],
    ["text of exactly the limit is drawn whole", "x".repeat(300), 300, "x".repeat(300)],
    ["longer text is cut with an ellipsis", "abcdefgh", 5, "abcde…"],
    // "a😀" is a, a high surrogate, a low one: a cut after 2 would end in half a pair.
    ["a cut never splits a surrogate pair", "a😀bc", 2, "a…"],
    ["a pair that fits stays whole", "a😀bc", 3, "a😀…"],
  ])("%s", (_, text, max, want) => {
    expect(cellText(text, max)).toBe(want);
  });

  it("draws a few hundred characters of a title of megabytes; its tooltip keeps it all", () => {
    const huge = "n".repeat(17 * 1024 * 1024);
    expect(cellText(huge).length).toBe(CELL_CHARS + 1);
    expect(cutTooltip(huge)).toBe(huge);
    expect(cutTooltip("short")).toBeUndefined();
  });
});

describe("the rows in view", () => {
  it("needs the rows in view, a margin on each side and the rows ahead, never more than there are", () => {
    expect(rowsInView(20 * ROW_PX)).toBe(21);
    expect(poolSize(20 * ROW_PX, 5000)).toBe(21 + 2 * MARGIN_ROWS + AHEAD_ROWS);
    expect(poolSize(20 * ROW_PX, 10)).toBe(10);
    expect(poolSize(0, 5000)).toBe(1 + 2 * MARGIN_ROWS + AHEAD_ROWS);
  });

  const need = (rows: number) => poolSize(rows * ROW_PX, 5000);
  it.each([
    ["a first pool takes spare rows", 0, 20, 5000, need(20) + SPARE_ROWS],
    ["a view a row shorter (a banner shown) keeps it", need(20), 19, 5000, need(20)],
    ["a view back at its height keeps it", need(20) + SPARE_ROWS, 20, 5000, need(20) + SPARE_ROWS],
    ["a view much shorter keeps it too", need(20), 5, 5000, need(20)],
    ["a taller view grows it, with spare rows", need(20), 21, 5000, need(21) + SPARE_ROWS],
    ["fewer rows than the pool: one element each", need(20), 20, 30, 30],
    ["fewer rows than the view needs: one element each", 0, 20, 10, 10],
    ["more rows again grow it from there", 30, 20, 5000, need(20) + SPARE_ROWS],
  ])("%s", (_, pool, rows, count, want) => {
    expect(keptPool(pool, rows * ROW_PX, count)).toBe(want);
  });

  it("the body's offset gives the row at the top", () => {
    expect(topRow(-34)).toBe(-2);
    expect(topRow(10 * ROW_PX + 5)).toBe(10);
  });

  it("keeps every row in its element; a step moves only the rows entering and leaving", () => {
    const before = slotRows({ first: 100, end: 140 }, 40);
    expect([...before].sort((a, b) => a - b)).toEqual(
      Array.from({ length: 40 }, (_, i) => 100 + i),
    );
    for (const step of [4, -4, 1, 39]) {
      const after = slotRows({ first: 100 + step, end: 140 + step }, 40);
      const changed = after.filter((row, slot) => row !== before[slot]).length;
      expect(changed).toBe(Math.abs(step));
    }
    // A jump further than the pool gives every element a new row.
    const far = slotRows({ first: 1000, end: 1040 }, 40);
    expect(far.every((row, slot) => row !== before[slot])).toBe(true);
    // Rows not drawn have no element.
    const few = slotRows({ first: 38, end: 42 }, 40);
    expect(few.filter((row) => row >= 0).sort((a, b) => a - b)).toEqual([38, 39, 40, 41]);
    expect(few[38]).toBe(38);
    expect(few[0]).toBe(40);
  });
});

describe("the rows drawn in a step", () => {
  const view = 20 * ROW_PX;
  const inView = rowsInView(view);
  const count = 5000;
  const pool = poolSize(view, count);
  const size = (r: Rows) => r.end - r.first;
  // Rows of `after` that `before` did not hold.
  const fresh = (before: Rows, after: Rows) =>
    size(after) -
    Math.max(0, Math.min(before.end, after.end) - Math.max(before.first, after.first));

  it.each([
    ["at the top", 0, 5000, { first: 0, end: inView }],
    ["scrolled down", 1234, 5000, { first: 1234, end: 1234 + inView }],
    ["at the end", 4990, 5000, { first: 4990, end: 5000 }],
    ["the body still below the view's top", -2, 5000, { first: 0, end: inView - 2 }],
    ["fewer rows than the view", 0, 7, { first: 0, end: 7 }],
  ])("a new answer draws only the rows in view: %s", (_, top, n, want) => {
    expect(drawStep(NO_ROWS, top, view, n, Math.min(pool, n), true, 0)).toEqual(want);
  });

  it("after a new answer the rows around the view come a batch a step, nearest first, until the pool is drawn", () => {
    let drawn = drawStep(NO_ROWS, 1000, view, count, pool, true, 0);
    const batches: number[] = [];
    while (!holds(drawn, wantedRows(1000, view, count, pool, true))) {
      const next = drawStep(drawn, 1000, view, count, pool, true);
      batches.push(fresh(drawn, next));
      // What is drawn stays one run around the view, the margin behind first.
      expect(next.first).toBeLessThanOrEqual(drawn.first);
      expect(next.end).toBeGreaterThanOrEqual(drawn.end);
      drawn = next;
    }
    expect(batches.every((n) => n > 0 && n <= BATCH_ROWS)).toBe(true);
    expect(drawn).toEqual(wantedRows(1000, view, count, pool, true));
    expect(drawn).toEqual({ first: 1000 - MARGIN_ROWS, end: 1000 - MARGIN_ROWS + pool });
    // Nothing more to draw: the step keeps what is drawn as it is.
    expect(drawStep(drawn, 1000, view, count, pool, true)).toBe(drawn);
  });

  it("moving up, the rows ahead lie above the view", () => {
    expect(wantedRows(1000, view, count, pool, false)).toEqual({
      first: 1000 + inView + MARGIN_ROWS - pool,
      end: 1000 + inView + MARGIN_ROWS,
    });
    expect(wantedRows(3, view, count, pool, false)).toEqual({ first: 0, end: pool });
    expect(wantedRows(4995, view, count, pool, true)).toEqual({ first: count - pool, end: count });
  });

  // Each step is one frame: the view moves, then the step draws. The answer is
  // drawn at the first top, and its rows around it before the view moves.
  function sweep(tops: number[]) {
    let drawn = drawStep(NO_ROWS, tops[0], view, count, pool, true, 0);
    while (!holds(drawn, wantedRows(tops[0], view, count, pool, true)))
      drawn = drawStep(drawn, tops[0], view, count, pool, true);
    let last = tops[0];
    let down = true;
    const report = { most: 0, aheadMost: 0, late: 0 };
    for (const top of tops) {
      down = top === last ? down : top > last;
      last = top;
      const v = viewRows(top, view, count);
      // The rows the frame shows before its step: a frame that finds some
      // undrawn shows them a frame late.
      if (v.first < drawn.first || v.end > drawn.end) report.late++;
      const next = drawStep(drawn, top, view, count, pool, down);
      // The step draws every row in view, so none is undrawn for more than it.
      expect(next.first).toBeLessThanOrEqual(v.first);
      expect(next.end).toBeGreaterThanOrEqual(v.end);
      expect(size(next)).toBeLessThanOrEqual(pool);
      const forced = Math.max(0, drawn.first - v.first) + Math.max(0, v.end - drawn.end);
      const added = fresh(drawn, next);
      report.most = Math.max(report.most, added);
      report.aheadMost = Math.max(report.aheadMost, added - Math.min(forced, added));
      drawn = next;
    }
    return report;
  }

  it("scrolling 120 px a frame down through the list and back up, every row in view is drawn before it shows", () => {
    const tops: number[] = [];
    for (let px = 0; px < count * ROW_PX; px += 120) tops.push(Math.floor(px / ROW_PX));
    for (let px = count * ROW_PX; px >= 0; px -= 120) tops.push(Math.floor(px / ROW_PX));
    const r = sweep(tops);
    // No frame ever shows a row undrawn, and no step draws more than a batch.
    expect(r.late).toBe(0);
    expect(r.most).toBeLessThanOrEqual(BATCH_ROWS);
  });

  it.each([
    ["a jump to the end", [0, 0, 4990, 4990, 4990, 4990], 1],
    ["a jump to the middle and back to the top", [0, 2500, 2500, 2500, 0, 0], 2],
    // Past the pool it first drew, every frame of the fling finds its rows new.
    ["a fling of 40 rows a frame", Array.from({ length: 60 }, (_, i) => i * 40), 58],
  ])(
    "%s draws the rows in view in the step that finds them, and a batch ahead at most",
    (_, tops, late) => {
      const r = sweep(tops);
      // Only the frames that jump show their rows a frame late.
      expect(r.late).toBe(late);
      // A step draws the view it jumped to, or a batch, never the pool at once.
      expect(r.most).toBeLessThanOrEqual(Math.max(inView, BATCH_ROWS));
      expect(r.aheadMost).toBeLessThanOrEqual(BATCH_ROWS);
    },
  );
});

describe("the elements in the frame of a new answer", () => {
  const view = 20 * ROW_PX;
  const count = 5000;
  const pool = poolSize(view, count);

  // Each case: where the previous answer's rows were drawn, and where the new
  // answer's view stands.
  it.each([
    ["the previous answer fully drawn at the top", { first: 0, end: pool }, 0],
    ["drawn mid-list, the new answer at the same place", { first: 992, end: 992 + pool }, 1000],
    [
      "drawn mid-list, the new answer shorter and back at the top",
      { first: 992, end: 992 + pool },
      0,
    ],
    ["only the old view drawn", { first: 1000, end: 1000 + rowsInView(view) }, 1000],
  ])(
    "%s: kept rows never take an element a new row needs, and never show in view",
    (_, before, top) => {
      const drawn = drawStep(NO_ROWS, top, view, count, pool, true, 0);
      const slots = shownSlots(drawn, before, pool);
      const v = viewRows(top, view, count);
      const fresh = slots.filter((s) => s.index >= 0 && !s.kept).map((s) => s.index);
      // Every row in view is the new answer's, each in its own element.
      expect(fresh.sort((a, b) => a - b)).toEqual(
        Array.from({ length: v.end - v.first }, (_, i) => v.first + i),
      );
      slots.forEach((s, slot) => {
        if (!s.kept) return;
        // A kept row stays in the element that showed it, out of view.
        expect(s.index % pool).toBe(slot);
        expect(s.index >= before.first && s.index < before.end).toBe(true);
        expect(s.index < v.first || s.index >= v.end).toBe(true);
      });
      // Every element that showed a row still shows one: none is taken out.
      const old = slotRows(before, pool);
      expect(slots.filter((s, slot) => old[slot] >= 0 && s.index < 0)).toEqual([]);
    },
  );
});
