import { locationToFileUrl } from "./location";
import type { Cue, ExportCollection, ExportTrack, Grid, PlaylistNode } from "./records";

// Control characters other than tab, line feed and carriage return cannot appear in XML.
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/;
// eslint-disable-next-line no-control-regex
const CONTROL_ALL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/g;
const SPECIAL = /[&<>"]/;
const SPECIAL_ALL = /[&<>"]/g;
const ENTITY: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

/** The text form of any value, safe inside a double-quoted attribute. Apostrophes stay. */
export function escapeXml(value: unknown): string {
  let text = String(value);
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

function attribute(name: string, value: string): string {
  return ` ${name}="${value}"`;
}

function trackAttributes(track: ExportTrack): string {
  let out = attribute("TrackID", escapeXml(track.rekordboxId ?? ""));
  out += attribute("Name", escapeXml(track.title ?? ""));
  out += attribute("Artist", escapeXml(track.artist ?? ""));
  if (track.album != null) out += attribute("Album", escapeXml(track.album));
  if (track.remixer != null) out += attribute("Remixer", escapeXml(track.remixer));
  if (track.label != null) out += attribute("Label", escapeXml(track.label));
  if (track.genre != null) out += attribute("Genre", escapeXml(track.genre));
  if (track.year != null) out += attribute("Year", String(track.year));
  out += attribute("TotalTime", String(Math.round((track.durationMs ?? 0) / 1000)));
  if (track.bpm != null) out += attribute("AverageBpm", track.bpm.toFixed(2));
  if (track.key != null) out += attribute("Tonality", escapeXml(track.key));
  if (track.sampleRate != null) out += attribute("SampleRate", String(track.sampleRate));
  if (track.bitRate != null) out += attribute("BitRate", String(track.bitRate));
  out += attribute("PlayCount", String(track.playCount ?? 0));
  out += attribute("Rating", String(track.rating ?? 0));
  if (track.dateAdded != null) out += attribute("DateAdded", escapeXml(track.dateAdded));
  if (track.location != null) {
    out += attribute("Location", escapeXml(locationToFileUrl(track.location)));
  }
  return out;
}

function tempoLine(grid: Grid): string {
  return (
    "      <TEMPO" +
    attribute("Inizio", (grid.atMs / 1000).toFixed(3)) +
    attribute("Bpm", grid.bpm.toFixed(2)) +
    attribute("Metro", "4/4") +
    attribute("Battito", String(grid.beat)) +
    "/>"
  );
}

function positionMarkLine(cue: Cue): string {
  let out = "      <POSITION_MARK";
  out += attribute("Name", escapeXml(cue.label ?? ""));
  out += attribute("Type", String(cueTypeOfKind(cue.kind)));
  out += attribute("Start", (cue.positionMs / 1000).toFixed(3));
  if (cue.lengthMs != null) {
    out += attribute("End", ((cue.positionMs + cue.lengthMs) / 1000).toFixed(3));
  }
  out += attribute("Num", cue.kind === "memory" ? "-1" : String(cue.slot ?? 0));
  const rgb = hexColorToRgb(cue.color);
  if (rgb !== null) {
    out += attribute("Red", String(rgb[0]));
    out += attribute("Green", String(rgb[1]));
    out += attribute("Blue", String(rgb[2]));
  }
  return out + "/>";
}

function crateLines(node: PlaylistNode, depth: number, lines: string[]): void {
  const indent = " ".repeat(2 * depth);
  const name = attribute("Name", escapeXml(node.name));
  if (node.kind === "folder") {
    const children = node.children ?? [];
    lines.push(`${indent}<NODE${name} Type="0" Count="${children.length}">`);
    for (const child of children) crateLines(child, depth + 1, lines);
  } else {
    const entries = node.tracks ?? [];
    lines.push(`${indent}<NODE${name} Type="1" KeyType="0" Entries="${entries.length}">`);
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
  const productName = options.productName || "Vesko Studio";
  const productVersion = options.productVersion || "0.1.0";
  const tracks = collection.tracks ?? [];
  const lines: string[] = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    '<DJ_PLAYLISTS Version="1.0.0">',
    `  <PRODUCT Name="${escapeXml(productName)}" Version="${escapeXml(productVersion)}" Company="Vesko"/>`,
    `  <COLLECTION Entries="${tracks.length}">`,
  ];
  for (const track of tracks) {
    const grid = track.grid ?? [];
    const cues = track.cues ?? [];
    const head = "    <TRACK" + trackAttributes(track);
    if (grid.length === 0 && cues.length === 0) {
      lines.push(head + "/>");
      continue;
    }
    lines.push(head + ">");
    for (const point of grid) lines.push(tempoLine(point));
    for (const cue of cues) lines.push(positionMarkLine(cue));
    lines.push("    </TRACK>");
  }
  const crates = collection.playlists ?? [];
  lines.push("  </COLLECTION>", "  <PLAYLISTS>");
  lines.push(`    <NODE Type="0" Name="ROOT" Count="${crates.length}">`);
  for (const crate of crates) crateLines(crate, 3, lines);
  lines.push("    </NODE>", "  </PLAYLISTS>", "</DJ_PLAYLISTS>");
  return lines.join("\n");
}
