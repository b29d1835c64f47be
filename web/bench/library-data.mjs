// What the library benchmarks (in Chromium and in the real window) share: the
// 100,000-track library with its 5,000-track list crate, imported in batches,
// and the page's probe of command and paint times.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { track } from "../tests/e2e/fixtures.mjs";
import { harnessBinary } from "../tests/window/suite.mjs";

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

// In the page (as it loads, or once it has): each command's post and answer
// times, a probe that resolves once a predicate holds on the DOM and the frame
// showing it is painted, and the titles of the rows drawn.
export function instrument() {
  const handler = window.webkit.messageHandlers.vesko;
  if (window.__calls) return;
  const post = handler.postMessage.bind(handler);
  window.__calls = [];
  handler.postMessage = (m) => {
    const entry = { cmd: JSON.parse(m).cmd, posted: performance.now(), answered: null };
    window.__calls.push(entry);
    return post(m).then((r) => {
      entry.answered = performance.now();
      return r;
    });
  };
  // Checked in frame callbacks: the frame that first shows it is painted right
  // after the callback, before the next task runs.
  window.__paintedWhen = (test) =>
    new Promise((resolve) => {
      const probe = () => {
        if (!test()) return requestAnimationFrame(probe);
        const ch = new window.MessageChannel();
        ch.port1.onmessage = () => resolve(performance.now());
        ch.port2.postMessage(0);
      };
      requestAnimationFrame(probe);
    });
  window.__titles = () =>
    [...document.querySelectorAll(".table-scroll tbody tr")].map(
      (tr) => tr.cells[1]?.textContent ?? "",
    );
}

// The harness on a data folder, each call timed from its line written to its
// answer read.
export function timedHarness(dataDir) {
  const child = spawn(harnessBinary, ["--data-dir", dataDir], { stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const waiting = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const a = JSON.parse(line);
    waiting.get(a.id)?.(a);
    waiting.delete(a.id);
  });
  return {
    async call(cmd, args = {}) {
      const id = next++;
      const t0 = performance.now();
      const a = await new Promise((resolve) => {
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
      const ms = performance.now() - t0;
      if ("err" in a) throw new Error(`${cmd}: ${a.err} ${err}`);
      return { ok: a.ok, ms };
    },
    async close() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, "exit");
    },
  };
}
