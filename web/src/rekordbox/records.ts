// The collection records that cross between the page and the native side as JSON.
// Numbers that a file leaves unreadable are kept as NaN: JSON.stringify sends them as
// null, and the native side then refuses the payload where its record needs a number.

/** Where a file lies: a volume key ("letter:C", "name:USB STICK", "name:root") and a
 *  path below that volume, with "/" separators. */
export interface Location {
  volumeKey: string;
  relPath: string;
}

/** One anchor of a beat grid. */
export interface Grid {
  atMs: number;
  bpm: number;
  beat: number;
}

/** One cue point; `kind` is "hot", "memory", "load" or "loop" (the library also knows
 *  "grid"). */
export interface Cue {
  kind: string;
  slot: number | null;
  positionMs: number;
  lengthMs: number | null;
  color: string | null;
  label: string | null;
}

/** One entry of a playlist, naming a track of the same document. */
export interface PlaylistTrackRef {
  rekordboxId: string;
}

/** One node of the playlist tree: "folder" nodes carry `children`, lists `tracks`. */
export interface PlaylistNode {
  name: string;
  kind: string;
  children?: PlaylistNode[];
  tracks?: PlaylistTrackRef[];
}

/** One track as sent for import. The reader leaves `rekordboxId` off for a TRACK
 *  without TrackID; the native side then refuses the payload. */
export interface ParsedTrack {
  rekordboxId?: string;
  title: string | null;
  artist: string | null;
  album: string | null;
  remixer: string | null;
  label: string | null;
  genre: string | null;
  year: number | null;
  durationMs: number;
  sampleRate: number | null;
  bpm: number | null;
  key: string | null;
  playCount: number;
  location: Location | null;
  grid: Grid[];
  cues: Cue[];
}

/** A track as the reader returns it: the import record plus three values that the
 *  native import ignores. */
export interface CollectionTrack extends ParsedTrack {
  bitRate: number | null;
  dateAdded: string | null;
  rating: number;
}

/** The argument `payload` of `import_collection`. */
export interface ImportPayload {
  source: string;
  productName: string | null;
  productVersion: string | null;
  tracks: ParsedTrack[];
  playlists: PlaylistNode[];
}

/** One track of `export_collection`'s answer. */
export interface ExportTrack {
  rekordboxId: string;
  title: string | null;
  artist: string | null;
  album: string | null;
  remixer: string | null;
  label: string | null;
  genre: string | null;
  year: number | null;
  durationMs: number | null;
  sampleRate: number | null;
  bitRate: number | null;
  bpm: number | null;
  key: string | null;
  dateAdded: string | null;
  playCount: number | null;
  rating: number | null;
  location: Location | null;
  grid?: Grid[];
  cues?: Cue[];
}

/** The answer of `export_collection`: every live track and the crate tree. */
export interface ExportCollection {
  tracks: ExportTrack[];
  playlists: PlaylistNode[];
}

/** A crate of the reader's tree: folders hold crates, lists hold the tracks they name. */
export type CollectionNode =
  | { name: string; kind: "folder"; children: CollectionNode[] }
  | { name: string; kind: "list"; tracks: CollectionTrack[] };

/** What `readRekordboxXml` returns. */
export interface ParsedCollection {
  product: { name: string | null; version: string | null };
  tracks: CollectionTrack[];
  playlists: CollectionNode[];
}
