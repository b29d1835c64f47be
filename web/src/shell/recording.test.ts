import { describe, expect, it } from "vitest";
import type { RecordedSetRow } from "../lib/types";
import { openSetOf, stopFoundEnded, STOP_REFUSED } from "./recording";

const set = (id: number, endedAt: number | null): RecordedSetRow => ({
  id,
  name: `Set ${id}`,
  startedAt: 1765915200000 + id,
  endedAt,
  trackCount: 0,
});

describe("openSetOf", () => {
  it.each([
    { case: "no sets", sets: [], open: null },
    { case: "only ended sets", sets: [set(3, 10), set(2, 9), set(1, 8)], open: null },
    { case: "the open set first, as the list gives it", sets: [set(3, null), set(2, 9)], open: 3 },
    { case: "an open set among ended ones", sets: [set(4, 12), set(3, null), set(1, 8)], open: 3 },
    { case: "an ended set with time 0 is ended", sets: [set(5, 0)], open: null },
    { case: "two open: the lowest id", sets: [set(7, null), set(6, 11), set(5, null)], open: 5 },
  ])("$case", ({ sets, open }) => {
    expect(openSetOf(sets)).toBe(open);
  });
});

describe("stopFoundEnded", () => {
  it.each([
    { error: STOP_REFUSED, ended: true },
    { error: "That recording isn't active (already stopped, or doesn't exist).", ended: true },
    { error: "poisoned lock: another task failed inside", ended: false },
    { error: "database is locked", ended: false },
    { error: new Error(STOP_REFUSED), ended: false },
  ])("$error", ({ error, ended }) => {
    expect(stopFoundEnded(error)).toBe(ended);
  });
});
