// One pointer move of a block drag in a 200-item plan, from the move reaching
// the page to the frame that shows it: the first window listener stamps the
// move, and a task posted from the next animation frame stamps the frame after
// its style, layout and paint. 300 moves, some of them across the lanes.
import { importTracks, track } from "../../tests/e2e/fixtures.mjs";
import { Harness, openPage } from "../../tests/e2e/rig.mjs";

const ITEMS = 200;
const MOVES = 300;

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// A thousand items stacked at 0 (every lane-A item overlaps every lane-B one):
// the longest main-thread task from the click on Mix to the blocks shown, and
// over a 100-move drag of one of them and its drop (goal: under 100 ms).
async function stacked() {
  const N = 1000;
  const h = new Harness();
  await importTracks(h, [track(1, { durationMs: 240000 }), track(2, { durationMs: 240000 })]);
  const planId = await h.call("create_set_plan", { name: "Stacked" });
  await h.call("save_set_plan_items", {
    planId,
    items: Array.from({ length: N }, (_, i) => ({
      trackId: 1 + (i % 2),
      deck: i % 2,
      startMs: 0,
      gainDb: 0,
      eqLowDb: 0,
      eqMidDb: 0,
      eqHighDb: 0,
    })),
  });
  const s = await openPage(h);
  try {
    await s.waitForCalls((c) => c.some((x) => x.cmd === "list_set_plans"));
    await s.page.waitForTimeout(200);
    const longest = () =>
      s.page.evaluate(
        () =>
          new Promise((resolve) => {
            // Tasks end before the observer reports them; one frame later all are in.
            requestAnimationFrame(() => setTimeout(() => resolve(window.__longest), 50));
          }),
      );
    await s.page.evaluate(() => {
      window.__longest = 0;
      new window.PerformanceObserver((list) => {
        for (const e of list.getEntries())
          window.__longest = Math.max(window.__longest, e.duration);
      }).observe({ type: "longtask" });
    });
    await s.page.getByRole("button", { name: "Mix", exact: true }).click();
    await s.page.waitForFunction(
      (n) => document.querySelectorAll(".timeline-block").length === n,
      N,
    );
    const open = await longest();
    await s.page.evaluate(() => (window.__longest = 0));
    const block = s.page.locator(".timeline-lane").first().locator(".timeline-block").last();
    const box = await block.boundingBox();
    await s.page.mouse.move(box.x + 40, box.y + 40);
    await s.page.mouse.down();
    for (let i = 1; i <= 100; i++)
      await s.page.mouse.move(box.x + 40 + i * 2, box.y + 40 + (i > 50 ? 60 : 0));
    await s.page.mouse.up();
    await s.page.waitForFunction(
      () => document.querySelectorAll(".timeline-transition").length === 1,
    );
    const drag = await longest();
    console.log(
      `timeline, ${N} items stacked at 0 (${await s.page.locator(".timeline-transition").count()} ` +
        `overlap marker drawn): longest main-thread task opening Mix ${open.toFixed(0)} ms, ` +
        `over a 100-move drag and its drop ${drag.toFixed(0)} ms (goal: under 100 ms; ` +
        `0 means no task over 50 ms)`,
    );
  } finally {
    await s.close();
    await h.close();
  }
}

export async function run() {
  await stacked();
  const h = new Harness();
  await importTracks(
    h,
    Array.from({ length: ITEMS }, (_, i) => track(i + 1, { durationMs: 180000 + i * 1000 })),
  );
  const rows = (await h.call("search_tracks", { query: "", limit: ITEMS })).rows;
  const planId = await h.call("create_set_plan", { name: "Bench" });
  await h.call("save_set_plan_items", {
    planId,
    items: rows.map((r, i) => ({
      trackId: r.id,
      deck: i % 2,
      startMs: i * 150000,
      gainDb: 0,
      eqLowDb: 0,
      eqMidDb: 0,
      eqHighDb: 0,
    })),
  });
  const s = await openPage(h);
  try {
    await s.waitForCalls((c) => c.some((x) => x.cmd === "list_set_plans"));
    await s.page.waitForTimeout(200);
    await s.page.getByRole("button", { name: "Mix", exact: true }).click();
    await s.page.waitForFunction(
      (n) => document.querySelectorAll(".timeline-block").length === n,
      ITEMS,
    );
    await s.page.evaluate(() => {
      window.__frames = [];
      window.__script = [];
      window.addEventListener(
        "pointermove",
        () => {
          const t0 = performance.now();
          window.__t0 = t0;
          requestAnimationFrame(() => {
            const ch = new window.MessageChannel();
            ch.port1.onmessage = () => {
              window.__frames.push(performance.now() - t0);
              window.__painted?.();
            };
            ch.port2.postMessage(0);
          });
        },
        { capture: true },
      );
    });
    const block = s.page.locator(".timeline-lane").first().locator(".timeline-block").first();
    const box = await block.boundingBox();
    const x0 = box.x + 40;
    const y0 = box.y + 40;
    // The same moves twice: first without a button held (the page's floor: a
    // frame that changes nothing), then as a drag of the block.
    const moves = async (drag) => {
      await s.page.evaluate(() => {
        window.__frames = [];
        window.__script = [];
      });
      await s.page.mouse.move(x0, y0);
      if (drag) await s.page.mouse.down();
      // Registered after the press, so after the editor's own window listener:
      // it runs once the edit has been rendered and committed.
      await s.page.evaluate(() => {
        window.__stamp = () => window.__script.push(performance.now() - window.__t0);
        window.addEventListener("pointermove", window.__stamp);
      });
      for (let i = 1; i <= MOVES; i++) {
        // Every 50 moves the pointer crosses to the other lane and back.
        const across = Math.floor(i / 50) % 2 === 1;
        // Waits without polling, so the wait adds no work to the frames measured.
        const painted = s.page.evaluate(
          (n) =>
            new Promise((resolve) => {
              window.__painted = () => window.__frames.length >= n && resolve();
              window.__painted();
            }),
          i,
        );
        await s.page.mouse.move(x0 + (i % 100) * 2, y0 + (across ? 60 : 0));
        await painted;
      }
      if (drag) await s.page.mouse.up();
      await s.page.evaluate(() => window.removeEventListener("pointermove", window.__stamp));
      const sorted = (xs) => [...xs].sort((a, b) => a - b);
      return {
        frames: sorted(await s.page.evaluate(() => window.__frames)),
        script: sorted(await s.page.evaluate(() => window.__script)),
      };
    };
    const idle = await moves(false);
    const { frames, script } = await moves(true);
    const blocks = await s.page.locator(".timeline-block").count();
    console.log(
      `timeline drag, ${ITEMS} items (${blocks} blocks drawn), ${frames.length} moves, ` +
        `move to painted frame: median ${pct(frames, 50).toFixed(2)} ms, ` +
        `p99 ${pct(frames, 99).toFixed(2)} ms, max ${frames[frames.length - 1].toFixed(2)} ms; ` +
        `of which the edit's script and render: median ${pct(script, 50).toFixed(2)} ms, ` +
        `p99 ${pct(script, 99).toFixed(2)} ms ` +
        `(goal: median <= 4 ms, none over 16 ms); the same moves without a drag: ` +
        `median ${pct(idle.frames, 50).toFixed(2)} ms, p99 ${pct(idle.frames, 99).toFixed(2)} ms`,
    );
  } finally {
    await s.close();
    await h.close();
  }
}
