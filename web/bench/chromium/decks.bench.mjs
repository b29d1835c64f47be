// One redraw of the four deck canvases (detail and overview of both decks) for
// a 6-minute track at device pixel ratio 2, in the page's own canvases, beside a
// bare fill of the same canvases. Canvas work is deferred until its pixels are
// needed, so each round ends by reading one pixel of every canvas: the times
// include the rasterising.
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { importTracks, track } from "../../tests/e2e/fixtures.mjs";
import { Harness, openPage } from "../../tests/e2e/rig.mjs";

const ROUNDS = 300;
const SECONDS = 360;

// Three bands whose loudness drifts at different speeds, so the columns vary in
// height and colour as real music does (a steady sine would paint one colour).
function writeBandsWav(path, seconds, rate = 16000) {
  const frames = seconds * rate;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const low = 0.5 + 0.5 * Math.sin(2 * Math.PI * 0.7 * t);
    const mid = 0.5 + 0.5 * Math.sin(2 * Math.PI * 1.9 * t + 1);
    const high = 0.5 + 0.5 * Math.sin(2 * Math.PI * 0.31 * t + 2);
    const v =
      low * Math.sin(2 * Math.PI * 70 * t) +
      mid * Math.sin(2 * Math.PI * 700 * t) +
      high * Math.sin(2 * Math.PI * 5000 * t);
    const s = Math.round(v * 9000);
    data.writeInt16LE(s, i * 4);
    data.writeInt16LE(s, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The page's drawing module as the page runs it, made loadable on its own.
function waveformModule() {
  const src = fileURLToPath(new URL("../../src/decks/waveform.ts", import.meta.url));
  const js = ts.transpileModule(readFileSync(src, "utf8"), {
    compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ES2022 },
  }).outputText;
  return `${js}\nwindow.__waveform = { paintCanvas, decodeWaveformBlob };`;
}

export async function run() {
  const h = new Harness();
  writeBandsWav(h.path("six.wav"), SECONDS);
  await importTracks(h, [
    track(1, {
      title: "Six",
      durationMs: SECONDS * 1000,
      location: { volumeKey: "letter:M", relPath: "six.wav" },
    }),
  ]);
  const [row] = (await h.call("search_tracks", { query: "" })).rows;
  const s = await openPage(h, { scale: 2 });
  try {
    await s.page.getByRole("button", { name: "Mix", exact: true }).click();
    // Both decks loaded through the page's own operation.
    await s.page.evaluate(async (trackId) => {
      const el = document.querySelector(".decks");
      const key = Object.keys(el).find((k) => k.startsWith("__reactFiber$"));
      let fiber = el[key];
      while (fiber && !fiber.memoizedProps?.decks) fiber = fiber.return;
      await fiber.memoizedProps.decks.loadTrackOntoDeck(0, trackId);
      await fiber.memoizedProps.decks.loadTrackOntoDeck(1, trackId);
    }, row.id);
    await s.page.addScriptTag({ type: "module", content: waveformModule() });
    await s.page.waitForFunction(() => window.__waveform);
    const result = await s.page.evaluate(
      async ([trackId, rounds, durationMs]) => {
        const { paintCanvas, decodeWaveformBlob } = window.__waveform;
        const reply = await window.webkit.messageHandlers.vesko.postMessage(
          JSON.stringify({ cmd: "track_waveform", args: { trackId } }),
        );
        const view = JSON.parse(reply).ok;
        const overview = decodeWaveformBlob(view.overview);
        const detail = decodeWaveformBlob(view.detail);
        const canvases = [...document.querySelectorAll(".deck canvas")].map((c) => ({
          c,
          ctx: c.getContext("2d"),
          zoomed: c.classList.contains("deck-wave-detail"),
        }));
        const flush = () => {
          for (const { ctx } of canvases) ctx.getImageData(0, 0, 1, 1);
        };
        const redraw = [];
        const fill = [];
        for (let i = 0; i < rounds + 20; i++) {
          // The playhead a poll further on, like a playing deck.
          const pos = 30_000 + i * 200;
          let t = performance.now();
          for (const { c, zoomed } of canvases)
            paintCanvas(c, zoomed ? detail : overview, pos, durationMs, zoomed);
          flush();
          const r = performance.now() - t;
          t = performance.now();
          for (const { c, ctx } of canvases) {
            ctx.setTransform(window.devicePixelRatio, 0, 0, window.devicePixelRatio, 0, 0);
            ctx.clearRect(0, 0, c.clientWidth, c.clientHeight);
            ctx.fillStyle = "rgb(120,130,140)";
            ctx.fillRect(0, 0, c.clientWidth, c.clientHeight);
          }
          flush();
          const f = performance.now() - t;

          if (i >= 20) {
            redraw.push(r);
            fill.push(f);
          }
        }
        return {
          redraw,
          fill,
          sizes: canvases.map(({ c }) => `${c.width}x${c.height}`),
          points: [overview.length / 3, detail.length / 3],
          dpr: window.devicePixelRatio,
        };
      },
      [row.id, ROUNDS, SECONDS * 1000],
    );
    const fmt = (xs) => {
      const sorted = [...xs].sort((a, b) => a - b);
      return `median ${pct(sorted, 50).toFixed(3)} ms, p99 ${pct(sorted, 99).toFixed(3)} ms`;
    };
    console.log(
      `deck canvases, 6-minute track (${result.points[0]} overview / ${result.points[1]} detail ` +
        `points), dpr ${result.dpr}, backing stores ${result.sizes.join(" ")}, ${ROUNDS} rounds`,
    );
    console.log(`  redraw of all four canvases: ${fmt(result.redraw)}`);
    console.log(`  bare fill of the same four:  ${fmt(result.fill)}`);
  } finally {
    await s.close();
    await h.close();
  }
}
