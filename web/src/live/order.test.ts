import { describe, expect, it } from "vitest";
import type { LoadedTrack, SetPlanItem } from "../lib/types";
import { cleanCheckText, hasBlockingError, runningOrder, trackCount } from "./order";

function item(id: number, trackId: number, deck: number, startMs: number): SetPlanItem {
  return {
    id,
    trackId,
    title: null,
    artist: null,
    bpm: null,
    key: null,
    durationMs: 60_000,
    deck,
    startMs,
    gainDb: 0,
    eqLowDb: 0,
    eqMidDb: 0,
    eqHighDb: 0,
  };
}

const on = (trackId: number): LoadedTrack => ({
  trackId,
  title: null,
  artist: null,
  durationMs: 60_000,
  bpm: null,
  key: null,
});

// Five items in list order out of start order: tracks 11..15 start in that order.
const five = [
  item(3, 13, 0, 200_000),
  item(1, 11, 0, 0),
  item(2, 12, 1, 100_000),
  item(5, 15, 0, 400_000),
  item(4, 14, 1, 300_000),
];

describe("running order rows", () => {
  it.each([
    {
      name: "nothing loaded: every row upcoming, in start order",
      items: five,
      decks: [null, null] as const,
      want: ["11 upcoming", "12 upcoming", "13 upcoming", "14 upcoming", "15 upcoming"],
    },
    {
      name: "item 3 on B while item 1 is on A: 2 passed, 4 and 5 upcoming",
      items: five,
      decks: [on(11), on(13)] as const,
      want: ["11 onDeck 0", "12 passed", "13 onDeck 1", "14 upcoming", "15 upcoming"],
    },
    {
      name: "an item planned on A loaded on B is on deck B",
      items: [item(1, 11, 0, 0), item(2, 12, 1, 1_000)],
      decks: [null, on(11)] as const,
      want: ["11 onDeck 1", "12 upcoming"],
    },
    {
      name: "the same track on both decks counts as on A",
      items: [item(1, 11, 1, 0), item(2, 12, 0, 1_000)],
      decks: [on(11), on(11)] as const,
      want: ["11 onDeck 0", "12 upcoming"],
    },
    {
      name: "a track planned twice: both rows on deck while it is loaded",
      items: [item(1, 11, 0, 0), item(2, 12, 1, 1_000), item(3, 11, 0, 2_000)],
      decks: [on(11), null] as const,
      want: ["11 onDeck 0", "12 passed", "11 onDeck 0"],
    },
    {
      name: "a loaded track that is not in the plan changes nothing",
      items: [item(1, 11, 0, 0)],
      decks: [on(99), null] as const,
      want: ["11 upcoming"],
    },
    {
      name: "equal starts keep list order",
      items: [item(1, 12, 0, 0), item(2, 11, 1, 0)],
      decks: [null, on(11)] as const,
      want: ["12 passed", "11 onDeck 1"],
    },
  ])("$name", ({ items, decks, want }) => {
    const rows = runningOrder(items, decks);
    expect(rows.map((r) => r.position)).toEqual(rows.map((_, i) => i));
    expect(
      rows.map((r) => [r.item.trackId, r.kind, r.deck].filter((x) => x !== null).join(" ")),
    ).toEqual(want);
  });
});

describe("Publish texts and blocking", () => {
  it.each([
    [1, "1 track"],
    [0, "0 tracks"],
    [2, "2 tracks"],
  ])("%i reads %s", (n, text) => {
    expect(trackCount(n)).toBe(text);
    expect(cleanCheckText(n).startsWith(`All ${text} resolve on disk`)).toBe(true);
  });

  it.each([
    { name: "no answer yet", check: null, blocks: false },
    { name: "clean", check: { itemCount: 2, issues: [] }, blocks: false },
    {
      name: "warnings only",
      check: { itemCount: 2, issues: [{ severity: "warning" as const, message: "w", itemId: 1 }] },
      blocks: false,
    },
    {
      name: "one error among warnings",
      check: {
        itemCount: 2,
        issues: [
          { severity: "warning" as const, message: "w", itemId: 1 },
          { severity: "error" as const, message: "e", itemId: 2 },
        ],
      },
      blocks: true,
    },
  ])("$name blocks: $blocks", ({ check, blocks }) => {
    expect(hasBlockingError(check)).toBe(blocks);
  });
});
