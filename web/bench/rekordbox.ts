// Reads and writes a generated rekordbox collection of about 40 MB (25,000 tracks with
// tempo entries and cue points), shaped like a rekordbox 6 export. Run by bench/run.mjs.
import {
  readRekordboxXml,
  toPayloadTree,
  writeRekordboxXml,
  type ExportCollection,
  type ExportTrack,
  type ParsedCollection,
} from "../src/rekordbox";

const TRACKS = 25_000;
const BUDGET_MS = 2000;
const RUNS = 5;

/** A small deterministic generator, so every run reads the same text. */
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

const WORDS = [
  "Night",
  "Café",
  "Drive",
  "東京",
  "Echo",
  "Déjà",
  "Vu",
  "Bass",
  "Soul",
  "Rise",
  "Müller",
  "Deep",
  "&amp;",
  "Dark",
  "Sun",
  "Ström",
  "夜",
  "Dub",
  "Acid",
  "Run",
];
const GENRES = ["Techno", "House", "Drum &amp; Bass", "Trance", "J-Pop", "Deep House"];
const KEYS = ["Am", "8A", "F#m", "Gmaj", "11B", "Ebm"];
const COLOURS = ["40 226 20", "230 40 40", "255 0 64", "255 140 0", "48 90 255"];

/** Percent-encodes like rekordbox: an "&" inside a location stays, escaped as "&amp;". */
function urlPart(text: string): string {
  return encodeURIComponent(text.replaceAll("&amp;", "&")).replaceAll("%26", "&amp;");
}

function generateCollection(): string {
  const next = random(20240601);
  const pick = <T>(items: T[]): T => items[Math.floor(next() * items.length)];
  const words = (n: number): string => Array.from({ length: n }, () => pick(WORDS)).join(" ");
  const lines: string[] = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    "",
    '<DJ_PLAYLISTS Version="1.0.0">',
    '  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>',
    `  <COLLECTION Entries="${TRACKS}">`,
  ];
  for (let i = 0; i < TRACKS; i++) {
    const id = String(10_000_000 + i * 7919);
    const title = words(3);
    const artist = words(2);
    const seconds = 120 + Math.floor(next() * 360);
    const bpm = (110 + next() * 40).toFixed(2);
    const first = next() * 0.5;
    const place = pick([
      `file://localhost/C:/Users/dj/Music/${urlPart(artist)}/${urlPart(title)}.mp3`,
      `file://localhost/Volumes/DJ%20USB/Contents/${urlPart(artist)}/${urlPart(title)}.flac`,
      `file://localhost/Users/dj/Music/${urlPart(title)}.wav`,
    ]);
    lines.push(
      `    <TRACK TrackID="${id}" Name="${title}" Artist="${artist}" Composer="" Album="${words(2)}"` +
        ` Grouping="" Genre="${pick(GENRES)}" Kind="MP3 File" Size="${Math.floor(next() * 2e7)}"` +
        ` TotalTime="${seconds}" DiscNumber="0" TrackNumber="${i % 20}" Year="${1990 + (i % 35)}"` +
        ` AverageBpm="${bpm}" DateAdded="2023-0${1 + (i % 9)}-1${i % 10}" BitRate="320"` +
        ` SampleRate="44100" Comments="Played at the &quot;Warehouse&quot;, ${words(2)}"` +
        ` PlayCount="${i % 13}" Rating="${(i % 6) * 51}" Location="${place}" Remixer="${words(1)}"` +
        ` Tonality="${pick(KEYS)}" Label="${words(1)} Records" Mix="Original Mix">`,
    );
    for (let t = 0; t < 4; t++) {
      lines.push(
        `      <TEMPO Inizio="${(first + t * 60).toFixed(3)}" Bpm="${bpm}" Metro="4/4" Battito="${1 + (t % 4)}"/>`,
      );
    }
    lines.push(`      <POSITION_MARK Name="" Type="0" Start="${first.toFixed(3)}" Num="-1"/>`);
    lines.push(
      `      <POSITION_MARK Name="" Type="4" Start="${(first + 64).toFixed(3)}" End="${(first + 72).toFixed(3)}" Num="-1"/>`,
    );
    for (let c = 0; c < 6; c++) {
      const [red, green, blue] = pick(COLOURS).split(" ");
      lines.push(
        `      <POSITION_MARK Name="${c === 1 ? "Drop &amp; Roll" : ""}" Type="0"` +
          ` Start="${(first + 16 + c * 30 + next()).toFixed(3)}" Num="${c}" Red="${red}" Green="${green}" Blue="${blue}"/>`,
      );
    }
    lines.push("    </TRACK>");
  }
  lines.push("  </COLLECTION>", "  <PLAYLISTS>", '    <NODE Type="0" Name="ROOT" Count="20">');
  for (let f = 0; f < 20; f++) {
    lines.push(`      <NODE Name="Folder ${f}" Type="0" Count="10">`);
    for (let l = 0; l < 10; l++) {
      lines.push(`        <NODE Name="List ${f}.${l}" Type="1" KeyType="0" Entries="100">`);
      for (let e = 0; e < 100; e++) {
        const track = Math.floor(next() * TRACKS);
        lines.push(`          <TRACK Key="${10_000_000 + track * 7919}"/>`);
      }
      lines.push("        </NODE>");
    }
    lines.push("      </NODE>");
  }
  lines.push("    </NODE>", "  </PLAYLISTS>", "</DJ_PLAYLISTS>", "");
  return lines.join("\n");
}

interface Timing {
  first: number;
  best: number;
  median: number;
}

function time(run: () => void): Timing {
  const times: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    run();
    times.push(performance.now() - start);
  }
  const sorted = [...times].sort((a, b) => a - b);
  return { first: times[0], best: sorted[0], median: sorted[Math.floor(RUNS / 2)] };
}

const mb = (text: string): string => (new TextEncoder().encode(text).length / 1e6).toFixed(1);
const ms = (value: number): string => `${value.toFixed(0)} ms`;

function report(label: string, timing: Timing): boolean {
  const ok = timing.first <= BUDGET_MS && timing.median <= BUDGET_MS;
  console.log(
    `${label}: first ${ms(timing.first)}, median ${ms(timing.median)}, best ${ms(timing.best)}` +
      ` of ${RUNS} (budget ${ms(BUDGET_MS)})${ok ? "" : "  OVER BUDGET"}`,
  );
  return ok;
}

/** Markup that sends a careless scanner back over the same text again and again. */
function pathological(pattern: string, bytes: number): string {
  return pattern.repeat(Math.ceil(bytes / pattern.length));
}

export function main(): boolean {
  const text = generateCollection();
  let parsed: ParsedCollection | undefined;
  console.log(`collection: ${mb(text)} MB, ${TRACKS} tracks`);
  const reading = time(() => {
    parsed = readRekordboxXml(text);
  });
  const cues = parsed!.tracks.reduce((sum, t) => sum + t.cues.length, 0);
  const tempos = parsed!.tracks.reduce((sum, t) => sum + t.grid.length, 0);
  console.log(`read ${parsed!.tracks.length} tracks, ${tempos} tempo entries, ${cues} cues`);
  let ok = report("readRekordboxXml", reading);

  const exported: ExportCollection = {
    tracks: parsed!.tracks as ExportTrack[],
    playlists: toPayloadTree(parsed!.playlists),
  };
  let written = "";
  const writing = time(() => {
    written = writeRekordboxXml(exported, { productName: "Vesko Studio" });
  });
  console.log(`wrote ${mb(written)} MB`);
  ok = report("writeRekordboxXml", writing) && ok;

  // Not budgeted: these show that tokenizing stays linear in the input.
  for (const pattern of ['<a x="<b y=" z="', "<a   ", '<a x="1" y="2"']) {
    const figures = [4e6, 16e6].map((bytes) => {
      const input = pathological(pattern, bytes);
      return `${mb(input)} MB ${ms(time(() => readRekordboxXml(input + "<DJ_PLAYLISTS/>")).median)}`;
    });
    console.log(`pathological ${JSON.stringify(pattern)}: ${figures.join(", ")}`);
  }
  return ok;
}
