import { locationToFileUrl } from "./location";
import type { Cue, ExportCollection, ExportTrack, Grid, PlaylistNode } from "./records";

// Control characters other than tab, line feed and carriage return cannot appear in XML.
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/;
// eslint-disable-next-line no-control-regex
const CONTROL_ALL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/g;
const SPECIAL = /[&<>"]/;
const SPECIAL_ALL = /[&<>"]/g;
// Any character that escapeXml may change, surrogates included.
// eslint-disable-next-line no-control-regex
const NEEDS_CARE = /[\u0000-\u0008\u000B\u000C\u000E-\u001F&<>"\uD800-\uDFFF]/;
const ENTITY: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

/** The text form of any value, safe inside a double-quoted attribute. Apostrophes stay;
 *  a lone surrogate, which no file can hold, becomes U+FFFD. */
export function escapeXml(value: unknown): string {
  let text = String(value);
  // Most values need nothing done: one test tells.
  if (!NEEDS_CARE.test(text)) return text;
  if (!text.isWellFormed()) text = text.toWellFormed();
  if (CONTROL.test(text)) text = text.replace(CONTROL_ALL, "");
  return SPECIAL.test(text) ? text.replace(SPECIAL_ALL, (c) => ENTITY[c]) : text;
}

const HEX_COLOR = /^#[0-9A-Fa-f]{6}$/;

/** The three 0..255 values of "#" and six hexadecimal digits, or null for any other text. */
export function hexColorToRgb(color: string | null | undefined): [number, number, number] | null {
  if (typeof color !== "string" || !HEX_COLOR.test(color)) return null;
  return [
    parseInt(color.slice(1, 3), 16),
    parseInt(color.slice(3, 5), 16),
    parseInt(color.slice(5, 7), 16),
  ];
}

/** The POSITION_MARK `Type` written for a cue kind. */
export function cueTypeOfKind(kind: string): number {
  if (kind === "load") return 3;
  if (kind === "loop") return 4;
  return 0;
}

export interface WriteOptions {
  productName?: string | null;
  productVersion?: string | null;
}

function trackLine(track: ExportTrack, end: string): string {
  let out = `    <TRACK TrackID="${escapeXml(track.rekordboxId ?? "")}" Name="${escapeXml(track.title ?? "")}" Artist="${escapeXml(track.artist ?? "")}"`;
  if (track.album != null) out += ` Album="${escapeXml(track.album)}"`;
  if (track.remixer != null) out += ` Remixer="${escapeXml(track.remixer)}"`;
  if (track.label != null) out += ` Label="${escapeXml(track.label)}"`;
  if (track.genre != null) out += ` Genre="${escapeXml(track.genre)}"`;
  if (track.year != null) out += ` Year="${track.year}"`;
  out += ` TotalTime="${Math.round((track.durationMs ?? 0) / 1000)}"`;
  if (track.bpm != null) out += ` AverageBpm="${Number(track.bpm).toFixed(2)}"`;
  if (track.key != null) out += ` Tonality="${escapeXml(track.key)}"`;
  if (track.sampleRate != null) out += ` SampleRate="${track.sampleRate}"`;
  if (track.bitRate != null) out += ` BitRate="${track.bitRate}"`;
  out += ` PlayCount="${track.playCount ?? 0}" Rating="${track.rating ?? 0}"`;
  if (track.dateAdded != null) out += ` DateAdded="${escapeXml(track.dateAdded)}"`;
  if (track.location != null) out += ` Location="${escapeXml(locationToFileUrl(track.location))}"`;
  return out + end;
}

// Number() before toFixed: a value that is not a number writes a text instead of throwing.
function tempoLine(grid: Grid): string {
  const inizio = (grid.atMs / 1000).toFixed(3);
  return `      <TEMPO Inizio="${inizio}" Bpm="${Number(grid.bpm).toFixed(2)}" Metro="4/4" Battito="${grid.beat}"/>`;
}

function positionMarkLine(cue: Cue): string {
  const start = (cue.positionMs / 1000).toFixed(3);
  let out = `      <POSITION_MARK Name="${escapeXml(cue.label ?? "")}" Type="${cueTypeOfKind(cue.kind)}" Start="${start}"`;
  if (cue.lengthMs != null) out += ` End="${((cue.positionMs + cue.lengthMs) / 1000).toFixed(3)}"`;
  out += cue.kind === "memory" ? ' Num="-1"' : ` Num="${cue.slot ?? 0}"`;
  const rgb = hexColorToRgb(cue.color);
  if (rgb !== null) out += ` Red="${rgb[0]}" Green="${rgb[1]}" Blue="${rgb[2]}"`;
  return out + "/>";
}

function crateLines(node: PlaylistNode, depth: number, lines: string[]): void {
  const indent = " ".repeat(2 * depth);
  const name = escapeXml(node.name);
  if (node.kind === "folder") {
    const children = node.children ?? [];
    lines.push(`${indent}<NODE Name="${name}" Type="0" Count="${children.length}">`);
    for (const child of children) crateLines(child, depth + 1, lines);
  } else {
    const entries = node.tracks ?? [];
    lines.push(`${indent}<NODE Name="${name}" Type="1" KeyType="0" Entries="${entries.length}">`);
    for (const entry of entries) {
      lines.push(`${indent}  <TRACK Key="${escapeXml(entry.rekordboxId)}"/>`);
    }
  }
  lines.push(`${indent}</NODE>`);
}

/** The rekordbox XML text of an exported collection. An empty or absent product name is
 *  "Vesko Studio", an empty or absent version "0.1.0". */
export function writeRekordboxXml(
  collection: ExportCollection,
  options: WriteOptions = {},
): string {
  const tracks = collection.tracks ?? [];
  const pieces = [rekordboxXmlHead(tracks.length, options)];
  if (tracks.length > 0) pieces.push(rekordboxTrackLines(tracks));
  pieces.push(rekordboxXmlTail(collection.playlists ?? []));
  return pieces.join("\n");
}

// The text is written in three steps, so an export's tracks can be written as
// they come: the head, the lines of the tracks (in batches, apart), and the tail,
// all joined with line feeds.

/** The lines before the first track. */
export function rekordboxXmlHead(tracks: number, options: WriteOptions = {}): string {
  const productName = options.productName || "Vesko Studio";
  const productVersion = options.productVersion || "0.1.0";
  return [
    '<?xml version="1.0" encoding="UTF-8"?>',
    '<DJ_PLAYLISTS Version="1.0.0">',
    `  <PRODUCT Name="${escapeXml(productName)}" Version="${escapeXml(productVersion)}" Company="Vesko"/>`,
    `  <COLLECTION Entries="${tracks}">`,
  ].join("\n");
}

/** The lines of some tracks, joined with line feeds. */
export function rekordboxTrackLines(tracks: ExportTrack[]): string {
  const lines: string[] = [];
  for (const track of tracks) {
    const grid = track.grid ?? [];
    const cues = track.cues ?? [];
    if (grid.length === 0 && cues.length === 0) {
      lines.push(trackLine(track, "/>"));
    } else {
      lines.push(trackLine(track, ">"));
      for (const point of grid) lines.push(tempoLine(point));
      for (const cue of cues) lines.push(positionMarkLine(cue));
      lines.push("    </TRACK>");
    }
  }
  return lines.join("\n");
}

/** The lines after the last track: the end of the collection and the crate tree. */
export function rekordboxXmlTail(crates: PlaylistNode[]): string {
  const lines = ["  </COLLECTION>", "  <PLAYLISTS>"];
  lines.push(`    <NODE Type="0" Name="ROOT" Count="${crates.length}">`);
  for (const crate of crates) crateLines(crate, 3, lines);
  lines.push("    </NODE>", "  </PLAYLISTS>", "</DJ_PLAYLISTS>");
  return lines.join("\n");
}
