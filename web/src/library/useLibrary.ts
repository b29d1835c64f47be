import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { latestGuard } from "../lib/latest";
import type {
  CrateNode,
  CrateRef,
  Cursor,
  LibraryStats,
  SimilarSeed,
  TrackRow,
} from "../lib/types";
import { fetchLibrary } from "./refresh";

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
  // The newest refresh has been applied when the ticket it returned is current:
  // lets later answers (more rows, similar tracks) tell whether they are stale.
  tableGeneration(): number;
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

  const tableGeneration = useCallback(() => generation.current, []);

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
      tableGeneration,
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
      tableGeneration,
    ],
  );
}
