import { fileUrlToLocation } from "./location";
import type {
  CollectionNode,
  CollectionTrack,
  Cue,
  Grid,
  ParsedCollection,
  PlaylistNode,
} from "./records";
import { XmlStream, childrenNamed, firstChild, type XmlElement } from "./xml";

export const NOT_REKORDBOX_XML =
  "Not a rekordbox XML export (no <DJ_PLAYLISTS> element). Export via File > Export Collection in xml format.";

/** An attribute's number: surrounding white space allowed, blank gives 0, absent or any
 *  text that is not a decimal number gives NaN. */
export function attributeNumber(text: string | undefined): number {
  if (text === undefined) return NaN;
  const value = Number(text);
  // Number() also takes "0x1F", "0b11", "0o7" and "Infinity"; no decimal form holds
  // these letters.
  if (!Number.isNaN(value)) {
    for (let i = 0; i < text.length; i++) {
      const lower = text.charCodeAt(i) | 0x20;
      if (lower === 0x78 || lower === 0x62 || lower === 0x6f || lower === 0x69) return NaN;
    }
  }
  return value;
}

function textOrNull(text: string | undefined): string | null {
  return text === undefined || text === "" ? null : text;
}

/** 0 and NaN give null. */
function numberOrNull(text: string | undefined): number | null {
  const value = attributeNumber(text);
  return value === 0 || Number.isNaN(value) ? null : value;
}

/** 0 and NaN give 0. */
function numberOrZero(text: string | undefined): number {
  const value = attributeNumber(text);
  return Number.isNaN(value) ? 0 : value;
}

/** Seconds to whole milliseconds, halves upward. */
function secondsToWholeMs(seconds: number): number {
  return Math.round(seconds * 1000);
}

/** The cue kind of a POSITION_MARK `Type` that is not a memory cue. */
export function cueKindOfType(type: number): string {
  if (type === 3) return "load";
  if (type === 4) return "loop";
  return "hot";
}

function colorPart(text: string | undefined): string | null {
  const value = attributeNumber(text);
  if (!Number.isInteger(value) || value < 0 || value > 255) return null;
  return value.toString(16).padStart(2, "0");
}

/** "#rrggbb" in lower case from the three attribute texts. A component that is absent, not
 *  a whole number or outside 0..255 gives no colour, so every colour read is one the
 *  writer can write back. */
export function rgbToHexColor(
  red: string | undefined,
  green: string | undefined,
  blue: string | undefined,
): string | null {
  const r = colorPart(red);
  const g = colorPart(green);
  const b = colorPart(blue);
  return r === null || g === null || b === null ? null : `#${r}${g}${b}`;
}

function readGrid(element: XmlElement): Grid {
  const a = element.attributes;
  const beat = attributeNumber(a.Battito);
  return {
    atMs: secondsToWholeMs(attributeNumber(a.Inizio)),
    bpm: attributeNumber(a.Bpm),
    beat: beat === 0 || Number.isNaN(beat) ? 1 : beat,
  };
}

function readCue(element: XmlElement): Cue {
  const a = element.attributes;
  const num = attributeNumber(a.Num);
  let kind: string;
  let slot: number | null;
  if (num === -1) {
    kind = "memory";
    slot = null;
  } else {
    const type = attributeNumber(a.Type);
    kind = cueKindOfType(Number.isNaN(type) ? 0 : type);
    slot = num >= 0 ? num : null;
  }
  const positionMs = attributeNumber(a.Start) * 1000;
  const end = a.End;
  const red = a.Red;
  return {
    kind,
    slot,
    positionMs,
    lengthMs: end === undefined ? null : attributeNumber(end) * 1000 - positionMs,
    color: red === undefined ? null : rgbToHexColor(red, a.Green, a.Blue),
    label: textOrNull(a.Name),
  };
}

function readTrack(element: XmlElement): CollectionTrack {
  const a = element.attributes;
  const grid: Grid[] = [];
  const cues: Cue[] = [];
  for (const child of element.children) {
    if (child.name === "TEMPO") grid.push(readGrid(child));
    else if (child.name === "POSITION_MARK") cues.push(readCue(child));
  }
  const track: CollectionTrack = {
    rekordboxId: a.TrackID,
    title: textOrNull(a.Name),
    artist: textOrNull(a.Artist),
    album: textOrNull(a.Album),
    remixer: textOrNull(a.Remixer),
    label: textOrNull(a.Label),
    genre: textOrNull(a.Genre),
    year: numberOrNull(a.Year),
    durationMs: secondsToWholeMs(attributeNumber(a.TotalTime ?? "")),
    sampleRate: numberOrNull(a.SampleRate),
    bpm: numberOrNull(a.AverageBpm),
    key: textOrNull(a.Tonality),
    playCount: numberOrZero(a.PlayCount),
    location: fileUrlToLocation(a.Location),
    grid,
    cues,
    bitRate: numberOrNull(a.BitRate),
    dateAdded: textOrNull(a.DateAdded),
    rating: numberOrZero(a.Rating),
  };
  // A track without TrackID carries no key at all, so the native side names it missing.
  if (track.rekordboxId === undefined) delete track.rekordboxId;
  return track;
}

function crateName(element: XmlElement): string {
  return textOrNull(element.attributes.Name) ?? "Untitled";
}

/** The native side refuses deeper crate trees; reading one would only exhaust the stack. */
export const MAX_CRATE_DEPTH = 256;
export const CRATE_TREE_TOO_DEEP = `A crate tree nested deeper than ${MAX_CRATE_DEPTH} levels cannot be imported.`;

function readCrate<T>(
  element: XmlElement,
  lookup: (key: string) => T | undefined,
  depth = 1,
): CrateOf<T> {
  if (depth > MAX_CRATE_DEPTH) throw new Error(CRATE_TREE_TOO_DEEP);
  const name = crateName(element);
  if (element.attributes.Type === "0") {
    return {
      name,
      kind: "folder",
      children: childrenNamed(element, "NODE").map((child) => readCrate(child, lookup, depth + 1)),
    };
  }
  const tracks: T[] = [];
  for (const entry of childrenNamed(element, "TRACK")) {
    const key = entry.attributes.Key;
    const track = key === undefined ? undefined : lookup(key);
    if (track !== undefined) tracks.push(track);
  }
  return { name, kind: "list", tracks };
}

/** A crate whose lists hold `T`s. */
export interface CrateOf<T> {
  name: string;
  kind: string;
  children?: CrateOf<T>[];
  tracks?: T[];
}

/** What is read of a collection besides its tracks. */
export interface CollectionRest<T> {
  product: ParsedCollection["product"];
  playlists: CrateOf<T>[];
}

/**
 * Reads a rekordbox XML collection given in pieces, handing over each track as soon as it
 * is whole, so neither the text nor the tracks need be held at once. It reads exactly what
 * `readRekordboxXml` reads and fails with the same error: a bad character reference as its
 * piece is read, any other failure only at the end, as the whole text would.
 */
export class CollectionReader {
  private readonly xml: XmlStream;
  private top: XmlElement | null = null;
  private collection: XmlElement | null = null;
  private readonly keys = new Set<string>();
  private failure: { error: unknown } | null = null;

  constructor(onTrack: (track: CollectionTrack) => void) {
    this.xml = new XmlStream({
      detach: (element, parent) => {
        if (parent === this.collection) return element.name === "TRACK";
        if (this.top === null && parent === this.xml.root && element.name === "DJ_PLAYLISTS") {
          this.top = element;
        } else if (
          this.collection === null &&
          parent === this.top &&
          element.name === "COLLECTION"
        ) {
          this.collection = element;
        }
        return false;
      },
      done: (element) => {
        if (this.failure !== null) return;
        try {
          const track = readTrack(element);
          if (track.rekordboxId !== undefined) this.keys.add(track.rekordboxId);
          onTrack(track);
        } catch (error) {
          // The text is still read to its end: a bad reference later in it is the error.
          this.failure = { error };
        }
      },
    });
  }

  push(text: string): void {
    this.xml.push(text);
  }

  /** Reads what is left. The crates' list entries are what `lookup` gives for their keys,
   *  the keys themselves by default; a key that names no track read is left out. */
  end<T = { rekordboxId: string }>(lookup?: (key: string) => T | undefined): CollectionRest<T> {
    const document = this.xml.end();
    const top = firstChild(document, "DJ_PLAYLISTS");
    if (top === null) throw new Error(NOT_REKORDBOX_XML);
    if (this.failure !== null) throw this.failure.error;
    const product = firstChild(top, "PRODUCT");
    const playlists = firstChild(top, "PLAYLISTS");
    const rootNode = playlists === null ? null : firstChild(playlists, "NODE");
    const keys = this.keys;
    const find =
      lookup ?? ((key: string) => (keys.has(key) ? ({ rekordboxId: key } as T) : undefined));
    return {
      product: {
        name: product?.attributes.Name ?? null,
        version: product?.attributes.Version ?? null,
      },
      playlists:
        rootNode === null
          ? []
          : childrenNamed(rootNode, "NODE").map((node) => readCrate(node, find)),
    };
  }
}

/** Reads a rekordbox XML collection: its product, its tracks and its crate tree. */
export function readRekordboxXml(text: string): ParsedCollection {
  const tracks: CollectionTrack[] = [];
  const reader = new CollectionReader((track) => tracks.push(track));
  reader.push(text);
  // Asked for only once the last track is read.
  let index: Map<string, CollectionTrack> | null = null;
  const rest = reader.end((key) => {
    if (index === null) {
      index = new Map();
      for (const track of tracks) {
        if (track.rekordboxId !== undefined) index.set(track.rekordboxId, track);
      }
    }
    return index.get(key);
  });
  return { product: rest.product, tracks, playlists: rest.playlists as CollectionNode[] };
}

/** A crate as `toPayloadTree` accepts it: the reader's nodes, or any node whose lists hold
 *  objects with a `rekordboxId`. */
export interface CrateLike {
  name: string;
  kind: string;
  children?: CrateLike[];
  tracks?: { rekordboxId?: string }[];
}

/** The reader's crate tree in the import payload's form: list entries become
 *  {rekordboxId}. */
export function toPayloadTree(nodes: CrateLike[]): PlaylistNode[] {
  return nodes.map((node) =>
    node.kind === "folder"
      ? { name: node.name, kind: node.kind, children: toPayloadTree(node.children ?? []) }
      : {
          name: node.name,
          kind: node.kind,
          tracks: (node.tracks ?? []).map((track) => ({ rekordboxId: track.rekordboxId! })),
        },
  );
}
