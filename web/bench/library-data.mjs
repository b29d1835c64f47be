// What the library benchmarks (in Chromium and in the real window) share: the
// 100,000-track library with its 5,000-track list crate, imported in batches,
// and the page's probe of command and paint times.
import { track } from "../tests/e2e/fixtures.mjs";

export const TRACKS = Number(process.env.VESKO_LIBRARY_BENCH_TRACKS ?? 100000);
export const CRATE = 5000;
export const WORDS = [
  "amber",
  "bloom",
  "cinder",
  "drift",
  "ember",
  "fable",
  "glow",
  "harbor",
  "ivory",
  "jade",
  "kite",
  "lumen",
  "meadow",
  "nova",
  "onyx",
  "prism",
  "quartz",
  "ripple",
  "solace",
  "tide",
];

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const fmt = (x) => x.toFixed(1);

function libraryTrack(i) {
  const w = WORDS[i % WORDS.length];
  const v = WORDS[Math.floor(i / WORDS.length) % WORDS.length];
  return track(i, {
    title: `${w} ${v} ${i}`,
    artist: `Artist ${i % 997}`,
    bpm: 110 + (i % 30),
    key: ["Am", "C", "Em", "G", "Dm"][i % 5],
    genre: ["House", "Techno", "Disco"][i % 3],
  });
}

// The library in import batches of 10,000 tracks, the crate ("Big Set", every
// other track from the first) with the first batch.
export function* libraryBatches() {
  const crate = {
    name: "Big Set",
    kind: "list",
    tracks: Array.from({ length: CRATE }, (_, i) => ({ rekordboxId: String(i * 2 + 1) })),
  };
  const batch = 10000;
  for (let at = 0; at < TRACKS; at += batch) {
    const tracks = [];
    for (let i = at + 1; i <= Math.min(TRACKS, at + batch); i++) tracks.push(libraryTrack(i));
    yield { tracks, playlists: at === 0 ? [crate] : [] };
  }
}
