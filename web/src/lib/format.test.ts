import { describe, expect, it } from "vitest";
import { formatDuration } from "./format";

describe("formatDuration", () => {
  it.each([
    [0, "0:00"],
    [499, "0:00"],
    [500, "0:01"],
    [59_500, "1:00"],
    [187_000, "3:07"],
    [187_499, "3:07"],
    [187_500, "3:08"],
    [4_530_000, "75:30"],
    [3_600_000, "60:00"],
  ])("%i ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});
