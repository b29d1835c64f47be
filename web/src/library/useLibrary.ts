import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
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
import { cursorOf, fetchSidebar, fetchTrackView, keepIfSame } from "./refresh";

export const SEARCH_DELAY_MS = 120;

export type SidebarTab = "playlists" | "smart" | "recorded" | "plans";

// What the library view reads: the table and its headers. A crate tree or a
// counter that changes leaves it as it was.
export interface LibraryTable {
  searchText: string;
  trackRows: TrackRow[];
  trackTotal: number;
  selectedCrate: CrateRef | null;
  setSelectedCrate(crate: CrateRef | null): void;
  similarSeed: SimilarSeed | null;
  setSimilarSeed(seed: SimilarSeed | null): void;
  refreshLibrary(searchText: string, crate: CrateRef | null): Promise<void>;
  loadMoreTracks(): void;
}

// What the sidebar's crate tabs read. New rows for the table leave it as it was.
export interface LibraryCrates {
  sidebarTab: SidebarTab;
  crateTree: CrateNode[];
  selectedCrate: CrateRef | null;
  setSelectedCrate(crate: CrateRef | null): void;
  setSimilarSeed(seed: SimilarSeed | null): void;
  smartFormOpen: boolean;
  setSmartFormOpen(open: boolean): void;
}

export interface Library {
  // The two views' parts, each kept while what it holds is unchanged.
  table: LibraryTable;
  crates: LibraryCrates;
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
  // Reloads the table for the text and crate, then the crate tree and the
  // counters; rejects with the failing call's error. A failure of the rows
  // changes nothing; the table's rows are applied as soon as they arrive.
  refreshLibrary(searchText: string, crate: CrateRef | null): Promise<void>;
  // Appends the next page of the current search or smart crate; reports nothing.
  loadMoreTracks(): void;
}

function sameCrate(a: CrateRef | null, b: CrateRef | null): boolean {
  return a === b || (a !== null && b !== null && a.id === b.id && a.kind === b.kind);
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
  const sidebarGuard = useRef(latestGuard());
  const generation = useRef(0);
  // The text, crate and compatible-tracks seed the view shows now, and whether
  // the search timer is still to fire for them.
  const view = useRef<{ text: string; crate: CrateRef | null; seed: SimilarSeed | null }>({
    text: "",
    crate: null,
    seed: null,
  });
  const timerPending = useRef(false);

  useEffect(() => {
    const g = latestGuard();
    const s = latestGuard();
    guard.current = g;
    sidebarGuard.current = s;
    return () => {
      g.close();
      s.close();
    };
  }, []);

  useLayoutEffect(() => {
    view.current = { text: searchText, crate: selectedCrate, seed: similarSeed };
  }, [searchText, selectedCrate, similarSeed]);

  const refreshLibrary = useCallback(async (text: string, crate: CrateRef | null) => {
    const refresh = async (text: string, crate: CrateRef | null): Promise<void> => {
      const g = guard.current;
      const ticket = g.next();
      const seed = view.current.seed;
      const found = await fetchTrackView(callCommand, text, crate);
      const now = view.current;
      if (now.text !== text || !sameCrate(now.crate, crate)) {
        // The text or crate changed while these rows were on their way (an
        // import's refresh, say, started with the text as it stood): they are
        // not what the view shows. The current pair's refresh replaces them:
        // the timer's when it is still to fire, otherwise one started here.
        if (!timerPending.current) refresh(now.text, now.crate).catch(() => {});
        return;
      }
      // Compatible tracks chosen while these rows were on their way replaced the
      // table after this refresh began: the user's later choice stands.
      const seedChosen = view.current.seed !== null && view.current.seed !== seed;
      if (g.tryApply(ticket) && !seedChosen) {
        generation.current += 1;
        // Drawn as the answer comes, not in a task after whatever else waits.
        flushSync(() => {
          setTrackRows(found.rows);
          setTrackTotal(found.total);
          setNextCursor(found.cursor);
          setSimilarSeed(null);
        });
      }
      const s = sidebarGuard.current;
      const sideTicket = s.next();
      const sidebar = await fetchSidebar(callCommand);
      if (!s.tryApply(sideTicket)) return;
      // An unchanged tree or counter keeps its identity, so what shows them
      // does not render again for every answer.
      setCrateTree((tree) => keepIfSame(tree, sidebar.crateTree));
      setStats((stats) => keepIfSame(stats, sidebar.stats));
    };
    return refresh(text, crate);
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
    timerPending.current = true;
    const seed = view.current.seed;
    const timer = setTimeout(() => {
      timerPending.current = false;
      // Compatible tracks chosen after this text and crate were set are the
      // user's later choice: the text and crate are shown already.
      if (view.current.seed !== null && view.current.seed !== seed) return;
      refreshLibrary(searchText, selectedCrate).catch(() => {});
    }, SEARCH_DELAY_MS);
    return () => {
      timerPending.current = false;
      clearTimeout(timer);
    };
  }, [searchText, selectedCrate, refreshLibrary]);

  const table = useMemo<LibraryTable>(
    () => ({
      searchText,
      trackRows,
      trackTotal,
      selectedCrate,
      setSelectedCrate,
      similarSeed,
      setSimilarSeed,
      refreshLibrary,
      loadMoreTracks,
    }),
    [searchText, trackRows, trackTotal, selectedCrate, similarSeed, refreshLibrary, loadMoreTracks],
  );
  const crates = useMemo<LibraryCrates>(
    () => ({
      sidebarTab,
      crateTree,
      selectedCrate,
      setSelectedCrate,
      setSimilarSeed,
      smartFormOpen,
      setSmartFormOpen,
    }),
    [sidebarTab, crateTree, selectedCrate, smartFormOpen],
  );

  return useMemo(
    () => ({
      table,
      crates,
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
      table,
      crates,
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
