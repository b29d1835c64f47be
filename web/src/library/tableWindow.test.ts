import { describe, expect, it } from "vitest";
import {
  AHEAD_ROWS,
  CELL_CHARS,
  MARGIN_ROWS,
  ROW_PX,
  cellText,
  cutTooltip,
  SPARE_ROWS,
  drawnFirst,
  keptPool,
  poolSize,
  rowsInView,
  slotRows,
  topRow,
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

  const view = 20 * ROW_PX;
  const pool = poolSize(view, 5000);
  const to = (top: number) => top + rowsInView(view) + MARGIN_ROWS;
  it.each([
    ["nothing drawn yet, the body still below the view's top", -1, -2, 5000, 0],
    ["kept while the view and its margins are drawn", 100, 100 + MARGIN_ROWS, 5000, 100],
    ["kept up to the last row ahead", 100, 100 + pool - rowsInView(view) - MARGIN_ROWS, 5000, 100],
    [
      "a step past the rows ahead leaves the margin behind and the rest ahead",
      100,
      101 + pool - rowsInView(view) - MARGIN_ROWS,
      5000,
      101 + pool - rowsInView(view) - 2 * MARGIN_ROWS,
    ],
    [
      "a step up past the margin puts the rows ahead above",
      100,
      100 + MARGIN_ROWS - 1,
      5000,
      to(100 + MARGIN_ROWS - 1) - pool,
    ],
    ["a jump down starts a margin above the top row", 0, 3000, 5000, 3000 - MARGIN_ROWS],
    ["a jump to the end ends with the list", 0, 4990, 5000, 5000 - pool],
    ["a jump back to the top starts with the list", 4000, 3, 5000, 0],
    ["fewer rows than the pool are all drawn", 0, 50, 10, 0],
  ])("%s", (_, drawn, top, count, want) => {
    expect(drawnFirst(drawn, top, view, count, Math.min(pool, count))).toBe(want);
  });

  it("scrolling four rows a frame, through the list and back, draws new rows only every few frames", () => {
    let first = -1;
    let changes = 0;
    const tops = [];
    for (let top = -1; top < 5000; top += 4) tops.push(top);
    for (let top = 4999; top >= -1; top -= 4) tops.push(top);
    for (const top of tops) {
      const next = drawnFirst(first, top, view, 5000, pool);
      if (next !== first) changes++;
      first = next;
      // The rows in view and the margins that are there are always drawn.
      expect(first).toBeGreaterThanOrEqual(0);
      expect(first + pool).toBeLessThanOrEqual(5000);
      expect(first).toBeLessThanOrEqual(Math.max(0, top - MARGIN_ROWS));
      expect(first + pool).toBeGreaterThanOrEqual(Math.min(5000, to(top)));
    }
    // A move of the drawn rows serves the next AHEAD_ROWS / 4 frames at least.
    expect(changes).toBeLessThanOrEqual(Math.ceil(tops.length / (AHEAD_ROWS / 4)) + 2);
  });

  it("the body's offset gives the row at the top", () => {
    expect(topRow(-34)).toBe(-2);
    expect(topRow(10 * ROW_PX + 5)).toBe(10);
  });

  it("keeps every row in its element; a step moves only the rows entering and leaving", () => {
    const before = slotRows(100, 40);
    expect([...before].sort((a, b) => a - b)).toEqual(
      Array.from({ length: 40 }, (_, i) => 100 + i),
    );
    for (const step of [4, -4, 1, 39]) {
      const after = slotRows(100 + step, 40);
      const changed = after.filter((row, slot) => row !== before[slot]).length;
      expect(changed).toBe(Math.abs(step));
    }
    // A jump further than the pool gives every element a new row.
    const far = slotRows(1000, 40);
    expect(far.every((row, slot) => row !== before[slot])).toBe(true);
  });
});
