import { describe, expect, it } from "vitest";
import type { DeckStatus } from "../lib/types";
import { EMPTY_DECK_STATUS } from "../shell/usePolls";
import {
  arcFillPercent,
  bpmText,
  buildCriteria,
  canFindSimilar,
  EMPTY_SMART_FORM,
  emptyTableMessage,
  loadMoreText,
  numberFieldValue,
  pickDeckForTrack,
  recordedSetSubtitle,
  smartRoots,
  tierDot,
  unratedNote,
} from "./rules";

const crate = { id: 4, name: "Warm Up", kind: "list" as const };

describe("emptyTableMessage", () => {
  const noTracks = [
    "No tracks yet. Import a rekordbox XML export to get started —",
    "Preferences → Advanced → Database → rekordbox xml, then File → Export Collection in xml format.",
  ];
  it.each([
    [
      { id: 1, title: "Deep" },
      crate,
      "x",
      ['Nothing else in your library is close enough in key or BPM to "Deep" yet.'],
    ],
    [null, crate, "  house ", ['No tracks in "Warm Up" match "house".']],
    [null, crate, "   ", ['"Warm Up" is empty.']],
    [null, null, "nothing matches", noTracks],
    [null, null, "", noTracks],
  ])("seed %o, crate %o, text %j", (seed, c, text, lines) => {
    expect(emptyTableMessage(seed, c, text)).toEqual(lines);
  });
});

describe("loadMoreText", () => {
  it.each([
    [200, 450, `Showing 200 of 450 — load more`],
    [400, 450, `Showing 400 of 450 — load more`],
    [450, 450, null],
    [0, 450, null],
    [1200, 2500, `Showing ${(1200).toLocaleString()} of ${(2500).toLocaleString()} — load more`],
  ])("%i of %i", (shown, total, text) => {
    expect(loadMoreText(shown, total)).toBe(text);
  });
});

describe("pickDeckForTrack", () => {
  const d = (playing: boolean): DeckStatus => ({ ...EMPTY_DECK_STATUS, loaded: true, playing });
  it.each([
    [false, false, 0],
    [true, false, 1],
    [true, true, 0],
    [false, true, 0],
  ])("A playing %s, B playing %s: deck %i", (a, b, deck) => {
    expect(pickDeckForTrack([d(a), d(b)])).toBe(deck);
  });
});

describe("smart-crate criteria", () => {
  it("sends no fields at all for a crate with only a name", () => {
    expect(buildCriteria({ ...EMPTY_SMART_FORM, name: "Only name" })).toEqual({});
  });

  it("sends only the filled fields, texts trimmed, numbers as numbers", () => {
    expect(
      buildCriteria({
        ...EMPTY_SMART_FORM,
        name: "x",
        text: "  deep ",
        bpmMin: "120",
        bpmMax: "  ",
        energyMin: "",
        energyMax: "8",
        key: " 8A ",
        genre: "   ",
        neverPlayed: true,
      }),
    ).toEqual({ text: "deep", bpmMin: 120, energyMax: 8, key: "8A", neverPlayed: true });
  });

  it.each([
    ["bpmMin", "125.5", null],
    ["bpmMax", "1e400", null],
    ["bpmMin", "0", 0],
    ["energyMax", "11", null],
    ["energyMin", "0", null],
    ["energyMin", "1", 1],
    ["energyMax", "10", 10],
    ["energyMax", "7.5", null],
    ["bpmMax", " ", undefined],
  ] as const)("%s = %j gives %j", (field, raw, value) => {
    expect(numberFieldValue(field, raw)).toBe(value);
    // A value the field refuses blocks the whole submission.
    const built = buildCriteria({ ...EMPTY_SMART_FORM, [field]: raw });
    expect(built === null).toBe(value === null);
  });
});

describe("row rules", () => {
  it.each([
    [null, null, false],
    [0, null, false],
    [0, "", false],
    [124, null, true],
    [null, "Am", true],
  ])("bpm %j key %j: compatible-tracks action %s", (bpm, key, shown) => {
    expect(canFindSimilar({ bpm, key })).toBe(shown);
  });

  it.each([
    [null, "—"],
    [0, "—"],
    [124, "124.0"],
    [127.96, "128.0"],
  ])("bpm %j reads %s", (bpm, text) => {
    expect(bpmText(bpm)).toBe(text);
  });
});

describe("tierDot", () => {
  it.each([
    [0, 0, "transparent", undefined],
    [0, null, "transparent", undefined],
    [1, 0, "#3ddc97", "Great transition"],
    [1, 1, "#ffb84d", "Workable transition"],
    [2, 2, "#4d9fff", "Rough transition"],
    [3, 3, "#ff5470", "Poor transition"],
    [4, null, "#ff5470", "Poor transition"],
    [5, 7, "#ff5470", "Poor transition"],
  ])("row %i tier %j", (index, tier, colour, tooltip) => {
    expect(tierDot(index, tier)).toEqual({ colour, tooltip });
  });
});

describe("energy arc", () => {
  it("fills each bar relative to the highest energy, unrated as empty", () => {
    const steps = [{ energy: 4 }, { energy: 8 }, { energy: null }];
    expect(steps.map((s) => arcFillPercent(s.energy, steps))).toEqual([50, 100, 0]);
    const unrated = [{ energy: null }, { energy: null }];
    expect(unrated.map((s) => arcFillPercent(s.energy, unrated))).toEqual([0, 0]);
  });

  it.each([
    [0, ""],
    [2, " 2 unrated track(s) appended at the end — run Scan to include them in the arc."],
  ])("unrated note for %i", (n, text) => {
    expect(unratedNote(n)).toBe(text);
  });
});

describe("recordedSetSubtitle", () => {
  const at = new Date(2026, 11, 16, 21, 5).getTime();
  const date = new Date(at).toLocaleDateString();
  it.each([
    [null, 1, `${date} · 1 track · recording now`],
    [at + 1, 0, `${date} · 0 tracks`],
    [at + 1, 12, `${date} · 12 tracks`],
  ])("ended %j with %i plays", (ended, plays, text) => {
    expect(recordedSetSubtitle(at, ended, plays)).toBe(text);
  });
});

describe("smartRoots", () => {
  it("keeps only the top-level smart crates, in order", () => {
    const node = (id: number, kind: "list" | "folder" | "smart", children = []) => ({
      id,
      name: `c${id}`,
      kind,
      children,
      track_count: 0,
    });
    const tree = [
      node(1, "smart"),
      { ...node(2, "folder"), children: [node(3, "smart")] },
      node(4, "list"),
      node(5, "smart"),
    ];
    expect(smartRoots(tree).map((n) => n.id)).toEqual([1, 5]);
  });
});
