// A mutation loop over seed exports for the rekordbox XML reader: each mutant is read,
// and its payload built as the import flow builds it. A mutant may be refused with the
// reader's own errors; anything else is a finding: another kind of exception (a
// TypeError, a blown stack), a read slower than a second, or a payload holding an
// infinite number. (Not-a-number is the reader's rule for a text that is no number, sent
// as null on purpose; an infinity comes from a text that looked like one.)
// Run by fuzz/run.mjs, which writes the findings out.
import rekordbox6 from "../src/rekordbox/fixtures/rekordbox6.xml?raw";
import { readRekordboxXml, toPayloadTree, writeRekordboxXml } from "../src/rekordbox";
import type { ExportTrack } from "../src/rekordbox";

const SLOW_MS = 1000;
const MAX_LENGTH = 256 * 1024;

function random(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function writtenSeed(): string {
  const track = (i: number): ExportTrack => ({
    rekordboxId: String(i),
    title: `Title ${i} & "quotes" <b>`,
    artist: "Café",
    album: null,
    remixer: null,
    label: null,
    genre: "House",
    year: 2020,
    durationMs: 200_000 + i,
    sampleRate: 44100,
    bitRate: 320,
    bpm: 124.5,
    key: "Am",
    dateAdded: "2024-01-02",
    playCount: 3,
    rating: 255,
    location: { volumeKey: "letter:E", relPath: `Music/ä ${i}.mp3` },
    grid: [{ atMs: 120, bpm: 124.5, beat: 1 }],
    cues: [
      { kind: "hot", slot: 0, positionMs: 120, lengthMs: null, color: "#FF0000", label: "Drop" },
      { kind: "loop", slot: 1, positionMs: 500, lengthMs: 1935.5, color: null, label: null },
    ],
  });
  return writeRekordboxXml({
    tracks: [track(1), track(2)],
    playlists: [
      {
        name: "Sets",
        kind: "folder",
        children: [{ name: "Friday", kind: "list", children: [], tracks: [{ rekordboxId: "1" }] }],
        tracks: [],
      },
    ],
  });
}

// Pieces a damaged or foreign export is made of.
const TOKENS = [
  "<",
  ">",
  "/>",
  '"',
  "'",
  "=",
  "&amp;",
  "&#x110000;",
  "&#0;",
  "&#xD800;",
  "&bogus;",
  "&",
  "<!--",
  "-->",
  "<?xml ?>",
  "<![CDATA[x]]>",
  '<NODE Type="0" Name="F">',
  '<NODE Type="1" Name="L" KeyType="0">',
  "</NODE>",
  '<TRACK Key="1"/>',
  '<TRACK TrackID="9" Location="file://localhost/%E2%82"/>',
  '<TEMPO Inizio="0.1" Bpm="128" Battito="1"/>',
  '<POSITION_MARK Type="4" Start="1" End="0" Num="-1" Red="300"/>',
  "Infinity",
  "-Infinity",
  "NaN",
  "1e999",
  "-0",
  "0x10",
  "\u0000",
  "\uFFFF",
  "\uD800",
  " ",
  "\n",
];

function mutate(text: string, pool: string[], rnd: () => number): string {
  const at = () => Math.floor(rnd() * (text.length + 1));
  let out = text;
  const steps = 1 + Math.floor(rnd() * 4);
  for (let s = 0; s < steps; s++) {
    const a = at();
    const b = Math.min(out.length, a + Math.floor(rnd() * 64));
    switch (Math.floor(rnd() * 7)) {
      case 0:
        out = out.slice(0, a) + out.slice(b);
        break;
      case 1:
        out = out.slice(0, a) + TOKENS[Math.floor(rnd() * TOKENS.length)] + out.slice(a);
        break;
      case 2:
        out = out.slice(0, b) + out.slice(a, b) + out.slice(b);
        break;
      case 3: {
        const other = pool[Math.floor(rnd() * pool.length)];
        const c = Math.floor(rnd() * other.length);
        out = out.slice(0, a) + other.slice(c, c + Math.floor(rnd() * 256)) + out.slice(b);
        break;
      }
      case 4: {
        // A value swapped for a token: attributes are where the reader parses numbers.
        const values = [...out.matchAll(/="[^"]*"/g)];
        if (values.length === 0) break;
        const v = values[Math.floor(rnd() * values.length)];
        const token = TOKENS[Math.floor(rnd() * TOKENS.length)];
        out = out.slice(0, v.index) + `="${token}"` + out.slice(v.index + v[0].length);
        break;
      }
      case 5: {
        // Deep nesting, as a hostile file would try.
        const depth = 1 + Math.floor(rnd() * (rnd() < 0.1 ? 20000 : 300));
        const open = '<NODE Type="0" Name="d">';
        const where = out.indexOf('<NODE Type="0" Name="ROOT"');
        const cut = where < 0 ? a : where;
        out = out.slice(0, cut) + open.repeat(depth) + "</NODE>".repeat(depth) + out.slice(cut);
        break;
      }
      default:
        out = out.slice(0, a);
        break;
    }
  }
  return out.length > MAX_LENGTH ? out.slice(0, MAX_LENGTH) : out;
}

function infiniteNumber(value: unknown): boolean {
  if (typeof value === "number") return value === Infinity || value === -Infinity;
  if (Array.isArray(value)) return value.some(infiniteNumber);
  if (value !== null && typeof value === "object") return Object.values(value).some(infiniteNumber);
  return false;
}

// The reader's own refusals: not an export, a bad character reference, a bad location.
function expectedRefusal(error: unknown): boolean {
  return (
    error instanceof Error &&
    !(error instanceof TypeError) &&
    !(error instanceof ReferenceError) &&
    !/call stack/i.test(error.message)
  );
}

export interface FuzzReport {
  runs: number;
  refused: number;
  seconds: number;
  findings: { what: string; input: string }[];
}

export function fuzz(seconds: number, seed: number): FuzzReport {
  const rnd = random(seed);
  const seeds = [rekordbox6, writtenSeed()];
  const pool = [...seeds];
  const findings = new Map<string, string>();
  const started = Date.now();
  let runs = 0;
  let refused = 0;
  while (Date.now() - started < seconds * 1000) {
    const parent = pool[Math.floor(rnd() * pool.length)];
    const input = mutate(parent, pool, rnd);
    runs++;
    const t0 = performance.now();
    let finding: string | null = null;
    try {
      const parsed = readRekordboxXml(input);
      const payload = {
        source: "rekordbox",
        productName: parsed.product.name,
        productVersion: parsed.product.version,
        tracks: parsed.tracks,
        playlists: toPayloadTree(parsed.playlists),
      };
      JSON.stringify(payload);
      if (infiniteNumber(payload)) finding = "an infinite number, sent as null";
      if (pool.length < 500) pool.push(input);
      else pool[Math.floor(rnd() * pool.length)] = input;
    } catch (error) {
      if (expectedRefusal(error)) refused++;
      else finding = `${(error as Error)?.name}: ${(error as Error)?.message}`;
    }
    const ms = performance.now() - t0;
    if (finding === null && ms > SLOW_MS) finding = `a read of ${Math.round(ms)} ms`;
    if (finding !== null && !findings.has(finding)) findings.set(finding, input);
  }
  return {
    runs,
    refused,
    seconds: (Date.now() - started) / 1000,
    findings: [...findings].map(([what, input]) => ({ what, input })),
  };
}
