// Records as the native side sends them: snake_case keys for track rows, crate
// nodes and the library's counters, camelCase for everything else. A field the
// native side holds as a floating-point number arrives as null when that number
// is not finite, so each such field is typed `number | null`.

export interface TrackRow {
  id: number;
  title: string | null;
  artist: string | null;
  genre: string | null;
  bpm: number | null;
  key: string | null;
  duration_ms: number;
  hot_cues: number;
  hash_state: string;
  energy: number | null;
}

export interface TrackPage {
  rows: TrackRow[];
  total: number;
  next_title: string | null;
  next_id: number | null;
}

export type CrateKind = "list" | "folder" | "smart";

export interface CrateNode {
  id: number;
  name: string;
  kind: CrateKind;
  children: CrateNode[];
  track_count: number;
}

export interface LibraryStats {
  total: number;
  prepped: number;
  unprepped: number;
  missing_files: number;
  pending_hash: number;
  duplicate_tracks: number;
  unplayed: number;
}

export interface SmartCriteria {
  text?: string;
  bpmMin?: number;
  bpmMax?: number;
  energyMin?: number;
  energyMax?: number;
  key?: string;
  genre?: string;
  unprepped?: boolean;
  neverPlayed?: boolean;
  missingFiles?: boolean;
}

export interface HarmonizeStep {
  id: number;
  title: string | null;
  artist: string | null;
  bpm: number | null;
  key: string | null;
  tierFromPrevious: number | null;
}

export type ArcShape = "build" | "peak" | "coolDown";

export interface ArcStep {
  id: number;
  title: string | null;
  artist: string | null;
  energy: number | null;
}

export interface ArcPreview {
  steps: ArcStep[];
  unratedCount: number;
}

export interface LoadedTrack {
  trackId: number;
  title: string | null;
  artist: string | null;
  durationMs: number | null;
  bpm: number | null;
  key: string | null;
}

// What `deck_status` answers.
export interface DeckStatusAnswer {
  loaded: boolean;
  playing: boolean;
  positionMs: number | null;
  durationMs: number | null;
  rate: number | null;
}

// A deck's status as the page holds it: a time without a number reads as 0, a
// rate without one as 1, the tempo of a deck nobody has touched.
export interface DeckStatus {
  loaded: boolean;
  playing: boolean;
  positionMs: number;
  durationMs: number;
  rate: number;
}

export interface RecordedSetRow {
  id: number;
  name: string | null;
  startedAt: number;
  endedAt: number | null;
  trackCount: number;
}

export interface RecordedPlayRow {
  id: number;
  deck: number;
  trackId: number;
  title: string | null;
  artist: string | null;
  playedAt: number;
  manual: boolean;
}

export interface SetPlanSummary {
  id: number;
  name: string;
  createdAt: number;
  updatedAt: number;
  itemCount: number;
}

export interface SetPlanItem {
  id: number;
  trackId: number;
  title: string | null;
  artist: string | null;
  bpm: number | null;
  key: string | null;
  durationMs: number;
  deck: number;
  startMs: number;
  gainDb: number | null;
  eqLowDb: number | null;
  eqMidDb: number | null;
  eqHighDb: number | null;
}

export interface SetPlanIssue {
  severity: "error" | "warning";
  message: string;
  itemId: number | null;
}

export interface SetPlanCheck {
  itemCount: number;
  issues: SetPlanIssue[];
}

export interface BackupTargetResult {
  path: string;
  verified: boolean;
  bytes: number;
  error: string | null;
}

export interface BackupReport {
  sourceBytes: number;
  results: BackupTargetResult[];
}

export interface ScanReport {
  checked: number;
  present: number;
  missing: number;
  hashed: number;
  hash_failed: number;
  duplicates_found: number;
  bpm_detected: number;
  key_detected: number;
  energy_rated: number;
  gain_measured: number;
}

export interface AutoCueReport {
  tracks_checked: number;
  already_prepped: number;
  unresolvable: number;
  undecodable: number;
  intro_cues_added: number;
  outro_cues_added: number;
}

// The page's views of state it holds.
export interface CrateRef {
  id: number;
  name: string;
  kind: CrateKind;
}

export interface Cursor {
  title: string;
  id: number;
}

export interface SimilarSeed {
  id: number;
  title: string;
}

export type BannerKind = "ok" | "err";
export interface Banner {
  kind: BannerKind;
  text: string;
}

export interface OpenPlan {
  plan: SetPlanSummary;
  items: SetPlanItem[];
}

export interface OpenRecordedSet {
  set: RecordedSetRow;
  plays: RecordedPlayRow[];
}
