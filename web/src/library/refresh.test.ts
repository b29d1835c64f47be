import { describe, expect, it } from "vitest";
import type { TrackRow } from "../lib/types";
import {
  cursorOf,
  fetchSidebar,
  fetchTrackView,
  keepIfSame,
  matchesCrateFilter,
  sameValue,
  type Call,
} from "./refresh";

const row = (id: number, over: Partial<TrackRow> = {}): TrackRow => ({
  id,
  title: `T${id}`,
  artist: null,
  genre: null,
  bpm: null,
  key: null,
  duration_ms: 0,
  hot_cues: 0,
  hash_state: "pending",
  energy: null,
  ...over,
});

const stats = {
  total: 1,
  prepped: 0,
  unprepped: 1,
  missing_files: 0,
  pending_hash: 1,
  duplicate_tracks: 0,
  unplayed: 0,
};

// A fake native side: a smart crate of `n` rows served in pages, a list crate.
function fakeNative(n: number) {
  const log: { name: string; args: Record<string, unknown> }[] = [];
  const rows = Array.from({ length: n }, (_, i) =>
    row(i + 1, { title: `T${String(i + 1).padStart(5, "0")}` }),
  );
  const call = (async (name: string, args: Record<string, unknown> = {}) => {
    log.push({ name, args });
    switch (name) {
      case "smart_playlist_tracks": {
        const limit = (args.limit as number | undefined) ?? 200;
        const start = args.afterId == null ? 0 : rows.findIndex((r) => r.id === args.afterId) + 1;
        const page = rows.slice(start, start + limit);
        const full = page.length === limit;
        const last = page[page.length - 1];
        return {
          rows: page,
          total: n,
          next_title: full ? last.title : null,
          next_id: full ? last.id : null,
        };
      }
      case "playlist_tracks":
        return [
          row(1, { title: "Alpha", key: "Am" }),
          row(2, { title: "Beta", artist: "AMP" }),
          row(3),
        ];
      case "search_tracks":
        return { rows: rows.slice(0, 200), total: n, next_title: "x", next_id: 200 };
      case "list_playlists":
        return [];
      case "library_stats":
        return stats;
    }
    throw new Error(`unexpected ${name}`);
  }) as Call;
  return { call, log };
}

describe("fetchTrackView", () => {
  it("fetches a searched smart crate of 2,500 tracks in three pages of up to 1000, then filters", async () => {
    const { call, log } = fakeNative(2500);
    const snap = await fetchTrackView(call, " T0250", { id: 9, name: "S", kind: "smart" });
    const pages = log.filter((l) => l.name === "smart_playlist_tracks");
    expect(pages.map((p) => [p.args.afterId, p.args.limit])).toEqual([
      [null, 1000],
      [1000, 1000],
      [2000, 1000],
    ]);
    // Only the last page holds it: the filter ran over all three pages.
    expect(snap.rows.map((r) => r.id)).toEqual([2500]);
    expect(snap.total).toBe(snap.rows.length);
    expect(snap.cursor).toBeNull();
  });

  it("a smart crate without search text takes one native page and its cursor", async () => {
    const { call, log } = fakeNative(450);
    const snap = await fetchTrackView(call, "  ", { id: 9, name: "S", kind: "smart" });
    expect(log[0]).toEqual({ name: "smart_playlist_tracks", args: { playlistId: 9 } });
    expect(snap.rows).toHaveLength(200);
    expect(snap.total).toBe(450);
    expect(snap.cursor).toEqual({ title: "T00200", id: 200 });
  });

  it("filters a list crate in the page on title, artist, genre and key", async () => {
    const { call } = fakeNative(0);
    const snap = await fetchTrackView(call, "am", { id: 3, name: "L", kind: "list" });
    expect(snap.rows.map((r) => r.id)).toEqual([1, 2]);
    expect(snap.total).toBe(2);
    expect(snap.cursor).toBeNull();
  });

  it("searches the whole library with the text as typed when no crate is selected", async () => {
    const { call, log } = fakeNative(450);
    const snap = await fetchTrackView(call, " house ", null);
    expect(log[0]).toEqual({ name: "search_tracks", args: { query: " house " } });
    expect(snap.total).toBe(450);
    expect(snap.cursor).toEqual({ title: "x", id: 200 });
  });

  it("asks only for the table's rows", async () => {
    const { call, log } = fakeNative(450);
    await fetchTrackView(call, "", null);
    expect(log.map((l) => l.name)).toEqual(["search_tracks"]);
  });
});

describe("fetchSidebar", () => {
  it("fails as a whole when either call fails", async () => {
    const call = (async (name: string) => {
      if (name === "library_stats") throw "database is locked";
      return [];
    }) as Call;
    await expect(fetchSidebar(call)).rejects.toBe("database is locked");
  });
});

describe("matchesCrateFilter", () => {
  it.each([
    [row(1, { title: "Deep End", artist: "Nora" }), "deep", true],
    [row(1, { title: "Deep End", artist: "Nora" }), "end nora", true],
    [row(1, { title: null, artist: null, genre: "Techno", key: "8A" }), "techno 8a", true],
    [row(1, { title: "Deep", key: "Am" }), " AM ", true],
    [row(1, { title: "Deep" }), "house", false],
  ])("%o with %s: %s", (r, needle, match) => {
    expect(matchesCrateFilter(r, needle)).toBe(match);
  });
});

describe("cursorOf", () => {
  const page = (next_title: string | null, next_id: number | null) => ({
    rows: [],
    total: 0,
    next_title,
    next_id,
  });
  it.each([
    [page("Zed", 12), { title: "Zed", id: 12 }],
    // An untitled last row pages on from the empty title.
    [page("", 7), { title: "", id: 7 }],
    [page(null, 7), null],
    [page("Zed", null), null],
    [page(null, null), null],
  ])("%o", (p, cursor) => {
    expect(cursorOf(p)).toEqual(cursor);
  });
});

describe("keepIfSame", () => {
  const tree = [
    { id: 1, name: "Warm-up", kind: "list", children: [{ id: 2, name: "Peak", kind: "list" }] },
    { id: 3, name: "Smart", kind: "smart", criteria: { bpmMin: 120, keys: ["Am"] }, count: null },
  ];
  const copy = () => JSON.parse(JSON.stringify(tree));
  const renamed = copy();
  renamed[0].children[0].name = "Peak Time";
  const less = copy();
  delete less[1].count;
  const zero = copy();
  zero[1].count = 0;
  it.each([
    ["the same answer again", copy(), true],
    ["a renamed child", renamed, false],
    ["a crate more", [...copy(), { id: 4, name: "New", kind: "list" }], false],
    ["a field less", less, false],
    ["0 for null", zero, false],
    ["an object for an array", { 0: copy()[0], 1: copy()[1] }, false],
  ])("%s", (_, answer, same) => {
    expect(sameValue(tree, answer)).toBe(same);
    expect(keepIfSame(tree, answer) === tree).toBe(same);
    if (!same) expect(keepIfSame(tree, answer)).toBe(answer);
  });

  it("keeps equal counters and replaces changed ones", () => {
    const stats = { total: 100000, analysed: 5, missing: 0 };
    expect(keepIfSame(stats, { ...stats })).toBe(stats);
    expect(keepIfSame(null, { ...stats })).toEqual(stats);
    expect(keepIfSame(stats, { ...stats, analysed: 6 }).analysed).toBe(6);
  });
});
