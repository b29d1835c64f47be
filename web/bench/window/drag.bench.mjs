// Dragging a block on a 200-item timeline in the real program's window
// (WebKitGTK under Xvfb, 1280 x 800, driven through WebKitWebDriver): for each
// pointer move, the time from the move reaching the page to the frame that shows
// it. The page stamps the move in its first window listener (and keeps the
// event's own time stamp), and a task posted from the next animation frame
// stamps the frame after its style, layout and paint. The same moves are made
// first with no button held (a frame that changes nothing: the floor), then with
// the button held where there is no block, then as a drag of the block, some of
// them across the lanes, and last with no button but a 4 px mark moved by each
// move (the engine's floor for a frame that changes), in the same run.
// Runs alone: node web/bench/window/drag.bench.mjs
import os from "node:os";
import { payload, track } from "../../tests/e2e/fixtures.mjs";
import {
  inWindow,
  mixWithPlanListed,
  moveTo,
  pointer,
  results,
} from "../../tests/window/suite.mjs";

const ITEMS = 200;
const MOVES = 300;
const FRAME_MS = 1000 / 60;

function itemTrack(i) {
  return track(i, { title: `Track ${String(i).padStart(4, "0")}`, durationMs: 180000 + i * 1000 });
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const over = s.filter((x) => x > FRAME_MS).length;
  return (
    `median ${pct(s, 50).toFixed(2)} ms, p99 ${pct(s, 99).toFixed(2)} ms, ` +
    `max ${s[s.length - 1].toFixed(2)} ms, ${over} of ${s.length} over 16.7 ms`
  );
}

// The page's stamps: the first window listener of every move, and the frame
// after it.
function stamp() {
  window.__frames = [];
  window.__fromEvent = [];
  window.addEventListener(
    "pointermove",
    (ev) => {
      const t0 = performance.now();
      // The event's own time, where the engine gives one on the same clock.
      const te = ev.timeStamp > 0 && ev.timeStamp <= t0 ? ev.timeStamp : t0;
      requestAnimationFrame(() => {
        const ch = new window.MessageChannel();
        ch.port1.onmessage = () => {
          const t = performance.now();
          window.__frames.push(t - t0);
          window.__fromEvent.push(t - te);
          window.__painted?.();
        };
        ch.port2.postMessage(0);
      });
    },
    { capture: true },
  );
}

async function measure(browser, drag, x0, y0) {
  const move = (x, y) => browser.performActions(pointer([moveTo(x, y)]));
  await move(x0, y0);
  if (drag) await browser.performActions(pointer([{ type: "pointerDown", button: 0 }]));
  await browser.execute(() => {
    window.__frames = [];
    window.__fromEvent = [];
  });
  for (let i = 1; i <= MOVES; i++) {
    // Every 50 moves the pointer crosses to the other lane and back.
    const across = Math.floor(i / 50) % 2 === 1;
    const painted = browser.executeAsync((n, done) => {
      window.__painted = () => window.__frames.length >= n && done();
      window.__painted();
    }, i);
    await move(Math.round(x0 + (i % 100) * 2), Math.round(y0 + (across ? 60 : 0)));
    // Waits inside the page without polling, so the wait adds no work to the
    // frames measured.
    await painted;
  }
  if (drag) await browser.performActions(pointer([{ type: "pointerUp", button: 0 }]));
  return browser.execute(() => ({ frames: window.__frames, fromEvent: window.__fromEvent }));
}

async function main() {
  const load = os.loadavg().map((n) => n.toFixed(1));
  console.log(`window drag benchmark, ${os.cpus().length} CPUs, load average ${load.join(" ")}`);
  const tracks = Array.from({ length: ITEMS }, (_, i) => itemTrack(i + 1));
  // A fresh library numbers its tracks and plans from 1; checked below.
  const items = tracks.map((_, i) => ({
    trackId: i + 1,
    deck: i % 2,
    startMs: i * 150000,
    gainDb: 0,
    eqLowDb: 0,
    eqMidDb: 0,
    eqHighDb: 0,
  }));
  const calls = [
    {
      cmd: "import_collection",
      args: {
        payload: payload(tracks, [], "bench.xml"),
      },
    },
    { cmd: "create_set_plan", args: { name: "Bench" } },
    { cmd: "save_set_plan_items", args: { planId: 1, items } },
    { cmd: "set_plan_items", args: { planId: 1 } },
  ];
  await inWindow("the drag benchmark", calls, async (browser, { prepared }) => {
    const [, planId, , stored] = prepared;
    const ids = new Set(stored.map((it) => it.trackId));
    if (planId !== 1 || stored.length !== ITEMS || ids.size !== ITEMS || !ids.has(ITEMS))
      throw new Error(`the prepared plan is not the one laid out (plan ${planId})`);
    await mixWithPlanListed(browser);
    await browser.waitUntil(
      async () =>
        (await browser.execute(() => document.querySelectorAll(".timeline-block").length)) ===
        ITEMS,
      { timeout: 30000, timeoutMsg: "the plan's blocks never showed" },
    );
    await browser.execute(stamp);
    const { x0, y0 } = await browser.execute(() => {
      const b = document.querySelector(".timeline-lane .timeline-block").getBoundingClientRect();
      return { x0: Math.round(b.left + 40), y0: Math.round(b.top + 40) };
    });
    const idle = await measure(browser, false, x0, y0);
    // The button held on lane B's empty stretch below the block: what the
    // engine does for a pressed pointer that drags nothing.
    const pressed = await measure(browser, true, x0, y0 + 96);
    const drag = await measure(browser, true, x0, y0);
    // The engine's floor for a frame that changes: no button, and a 4 px mark
    // on a layer of its own moved by every move, as the drag moves its block.
    await browser.execute(() => {
      const mark = document.createElement("div");
      mark.style.cssText =
        "position:fixed;left:20px;top:20px;width:4px;height:4px;background:#fff;" +
        "pointer-events:none;will-change:transform";
      document.body.appendChild(mark);
      window.addEventListener("pointermove", (ev) => {
        mark.style.transform = `translate(${ev.clientX}px,${ev.clientY}px)`;
      });
    });
    const changing = await measure(browser, false, x0, y0);
    const blocks = await browser.execute(() => document.querySelectorAll(".timeline-block").length);
    console.log(
      `timeline drag in the window, ${ITEMS} items (${blocks} blocks drawn), ${MOVES} moves ` +
        `(goal: p99 <= 16.7 ms, every move painted in the next frame)`,
    );
    console.log(`  drag, move to painted frame: ${summary(drag.frames)}`);
    console.log(`  drag, from the event's time stamp: ${summary(drag.fromEvent)}`);
    console.log(`  the same moves without a drag: ${summary(idle.frames)}`);
    console.log(`  without a drag, from the event's time stamp: ${summary(idle.fromEvent)}`);
    console.log(`  the button held off the blocks: ${summary(pressed.frames)}`);
    console.log(`  no button, a 4 px mark moved by each move: ${summary(changing.frames)}`);
  });
}

await main();
let failed = false;
for (const r of results) {
  if (r.status !== "failed") continue;
  console.error(`${r.name}: ${r.note}`);
  failed = true;
}
process.exit(failed ? 1 : 0);
