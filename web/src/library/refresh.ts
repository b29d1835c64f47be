// What one refresh of the library view fetches, without React: the candidate
// rows for the search text and crate, then the crate tree and the counters.
import type { CrateNode, CrateRef, Cursor, LibraryStats, TrackPage, TrackRow } from "../lib/types";

export type Call = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

export const SMART_PAGE = 1000;

export function cursorOf(page: TrackPage): Cursor | null {
  return page.next_title !== null && page.next_id !== null
    ? { title: page.next_title, id: page.next_id }
    : null;
}

// The in-page filter of a selected crate: title, artist, genre and key joined by
// spaces, lowercased, containing the trimmed search text.
export function matchesCrateFilter(row: TrackRow, needle: string): boolean {
  const hay = [row.title, row.artist, row.genre, row.key]
    .map((v) => v ?? "")
    .join(" ")
    .toLowerCase();
  return hay.includes(needle.trim().toLowerCase());
}

async function candidates(
  call: Call,
  searchText: string,
  crate: CrateRef | null,
): Promise<{ rows: TrackRow[]; total: number; cursor: Cursor | null }> {
  const searching = searchText.trim() !== "";
  if (crate?.kind === "smart" && searching) {
    const rows: TrackRow[] = [];
    let afterTitle: string | null = null;
    let afterId: number | null = null;
    for (;;) {
      const page: TrackPage = await call<TrackPage>("smart_playlist_tracks", {
        playlistId: crate.id,
        afterTitle,
        afterId,
        limit: SMART_PAGE,
      });
      rows.push(...page.rows);
      if (page.next_title === null || page.next_id === null) break;
      afterTitle = page.next_title;
      afterId = page.next_id;
    }
    return { rows, total: rows.length, cursor: null };
  }
  if (crate?.kind === "smart") {
    const page = await call<TrackPage>("smart_playlist_tracks", { playlistId: crate.id });
    return { rows: page.rows, total: page.total, cursor: cursorOf(page) };
  }
  if (crate) {
    const rows = await call<TrackRow[]>("playlist_tracks", { playlistId: crate.id });
    return { rows, total: rows.length, cursor: null };
  }
  const page = await call<TrackPage>("search_tracks", { query: searchText });
  return { rows: page.rows, total: page.total, cursor: cursorOf(page) };
}

export interface TrackView {
  rows: TrackRow[];
  total: number;
  cursor: Cursor | null;
}

export interface Sidebar {
  crateTree: CrateNode[];
  stats: LibraryStats;
}

// The table's part of a refresh: the candidate rows, filtered in the page for a
// crate with search text.
export async function fetchTrackView(
  call: Call,
  searchText: string,
  crate: CrateRef | null,
): Promise<TrackView> {
  const found = await candidates(call, searchText, crate);
  if (crate && searchText.trim() !== "") {
    const rows = found.rows.filter((r) => matchesCrateFilter(r, searchText));
    return { rows, total: rows.length, cursor: found.cursor };
  }
  return found;
}

// What the crate tree and the status bar show; fetched once the table's rows are
// in, so they never hold those rows back.
export async function fetchSidebar(call: Call): Promise<Sidebar> {
  const [crateTree, stats] = await Promise.all([
    call<CrateNode[]>("list_playlists"),
    call<LibraryStats>("library_stats"),
  ]);
  return { crateTree, stats };
}

// Whether two answers of the bridge (plain JSON values) hold the same.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  return ka.every((k) => Object.hasOwn(rb, k) && sameValue(ra[k], rb[k]));
}

// The value held, when the new answer holds the same; the answer otherwise.
export function keepIfSame<T>(held: T, answer: T): T {
  return sameValue(held, answer) ? held : answer;
}
