import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { latestGuard } from "../lib/latest";
import type {
  CrateNode,
  CrateRef,
  Cursor,
  LibraryStats,
  SimilarSeed,
  TrackPage,
  TrackRow,
} from "../lib/types";
import { cursorOf, fetchLibrary } from "./refresh";

export const SEARCH_DELAY_MS = 120;

export type SidebarTab = "playlists" | "smart" | "recorded" | "plans";

export interface Library {
  searchText: string;
  setSearchText(text: string): void;
  trackRows: TrackRow[];
  setTrackRows: React.Dispatch<React.SetStateAction<TrackRow[]>>;
  trackTotal: number;
  setTrackTotal(total: number): void;
  nextCursor: Cursor | null;
  setNextCursor(cursor: Cursor | null): void;
  crateTree: CrateNode[];
  stats: LibraryStats | null;
  selectedCrate: CrateRef | null;
  setSelectedCrate(crate: CrateRef | null): void;
  similarSeed: SimilarSeed | null;
  setSimilarSeed(seed: SimilarSeed | null): void;
  sidebarTab: SidebarTab;
  setSidebarTab(tab: SidebarTab): void;
  smartFormOpen: boolean;
  setSmartFormOpen(open: boolean): void;
  // Reloads the table for the text and crate, the crate tree and the counters;
  // rejects with the failing call's error and changes nothing then.
  refreshLibrary(searchText: string, crate: CrateRef | null): Promise<void>;
  // Appends the next page of the current search or smart crate; reports nothing.
  loadMoreTracks(): void;
}

export function useLibrary(): Library {
  const [searchText, setSearchText] = useState("");
  const [trackRows, setTrackRows] = useState<TrackRow[]>([]);
  const [trackTotal, setTrackTotal] = useState(0);
  const [nextCursor, setNextCursor] = useState<Cursor | null>(null);
  const [crateTree, setCrateTree] = useState<CrateNode[]>([]);
  const [stats, setStats] = useState<LibraryStats | null>(null);
  const [selectedCrate, setSelectedCrate] = useState<CrateRef | null>(null);
  const [similarSeed, setSimilarSeed] = useState<SimilarSeed | null>(null);
  const [sidebarTab, setSidebarTab] = useState<SidebarTab>("playlists");
  const [smartFormOpen, setSmartFormOpen] = useState(false);

  const guard = useRef(latestGuard());
  const generation = useRef(0);

  useEffect(() => {
    const g = latestGuard();
    guard.current = g;
    return () => g.close();
  }, []);

  const refreshLibrary = useCallback(async (text: string, crate: CrateRef | null) => {
    const g = guard.current;
    const ticket = g.next();
    const snapshot = await fetchLibrary(callCommand, text, crate);
    if (!g.tryApply(ticket)) return;
    generation.current += 1;
    setTrackRows(snapshot.rows);
    setTrackTotal(snapshot.total);
    setNextCursor(snapshot.cursor);
    setCrateTree(snapshot.crateTree);
    setStats(snapshot.stats);
    setSimilarSeed(null);
  }, []);

  // One page at a time: a second click while a page is on its way would ask for
  // the same cursor and append its rows twice.
  const moreInFlight = useRef(false);
  const loadMoreTracks = useCallback(() => {
    if (!nextCursor || moreInFlight.current) return;
    const started = generation.current;
    const request =
      selectedCrate?.kind === "smart"
        ? callCommand<TrackPage>("smart_playlist_tracks", {
            playlistId: selectedCrate.id,
            afterTitle: nextCursor.title,
            afterId: nextCursor.id,
          })
        : callCommand<TrackPage>("search_tracks", {
            query: searchText.trim(),
            afterTitle: nextCursor.title,
            afterId: nextCursor.id,
          });
    moreInFlight.current = true;
    request
      .then(
        (page) => {
          // A table replaced meanwhile is not the one this page continues.
          if (generation.current !== started) return;
          setTrackRows((rows) => rows.concat(page.rows));
          setNextCursor(cursorOf(page));
        },
        () => {},
      )
      .finally(() => {
        moreInFlight.current = false;
      });
  }, [nextCursor, selectedCrate, searchText]);

  // Compatible tracks replace the table whenever a seed is set; the answer is
  // dropped when the seed changed or a refresh replaced the table meanwhile.
  useEffect(() => {
    if (!similarSeed) return;
    const started = generation.current;
    let current = true;
    callCommand<TrackRow[]>("similar_tracks", { trackId: similarSeed.id }).then(
      (rows) => {
        if (!current || generation.current !== started) return;
        generation.current += 1;
        setTrackRows(rows);
        setTrackTotal(rows.length);
        setNextCursor(null);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [similarSeed]);

  // The first refresh at once; the search timer's at start and after every change.
  useEffect(() => {
    refreshLibrary("", null).catch(() => {});
  }, [refreshLibrary]);

  useEffect(() => {
    const timer = setTimeout(() => {
      refreshLibrary(searchText, selectedCrate).catch(() => {});
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText, selectedCrate, refreshLibrary]);

  return useMemo(
    () => ({
      searchText,
      setSearchText,
      trackRows,
      setTrackRows,
      trackTotal,
      setTrackTotal,
      nextCursor,
      setNextCursor,
      crateTree,
      stats,
      selectedCrate,
      setSelectedCrate,
      similarSeed,
      setSimilarSeed,
      sidebarTab,
      setSidebarTab,
      smartFormOpen,
      setSmartFormOpen,
      refreshLibrary,
      loadMoreTracks,
    }),
    [
      searchText,
      setSearchText,
      trackRows,
      setTrackRows,
      trackTotal,
      setTrackTotal,
      nextCursor,
      setNextCursor,
      crateTree,
      stats,
      selectedCrate,
      setSelectedCrate,
      similarSeed,
      setSimilarSeed,
      sidebarTab,
      setSidebarTab,
      smartFormOpen,
      setSmartFormOpen,
      refreshLibrary,
      loadMoreTracks,
    ],
  );
}
