import { describe, expect, it } from "vitest";
import {
  CELL_CHARS,
  MARGIN_ROWS,
  ROW_PX,
  cellText,
  cutTooltip,
  firstRow,
  poolSize,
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
  it("needs the rows in view and a margin on each side, never more than there are", () => {
    expect(poolSize(20 * ROW_PX, 5000)).toBe(21 + 2 * MARGIN_ROWS);
    expect(poolSize(20 * ROW_PX, 10)).toBe(10);
    expect(poolSize(0, 5000)).toBe(1 + 2 * MARGIN_ROWS);
  });

  it("starts a margin above the top row, within the list", () => {
    expect(topRow(-34)).toBe(-2);
    expect(topRow(10 * ROW_PX + 5)).toBe(10);
    expect(firstRow(-2, 5000, 40)).toBe(0);
    expect(firstRow(100, 5000, 40)).toBe(100 - MARGIN_ROWS);
    expect(firstRow(4990, 5000, 40)).toBe(4960);
    expect(firstRow(50, 10, 10)).toBe(0);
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
