// Main-thread time of one 200 ms deck-poll tick with both decks playing under
// the null audio device: Chromium's own task time between ticks, read through
// the DevTools protocol, over 60 s.
import { writeWav } from "../../tests/e2e/fixtures.mjs";
import { importTracks, track } from "../../tests/e2e/fixtures.mjs";
import { Harness, openPage } from "../../tests/e2e/rig.mjs";

const SECONDS = Number(process.env.VESKO_POLL_BENCH_SECONDS ?? 60);

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export async function run() {
  const h = new Harness();
  writeWav(h.path("a.wav"), { seconds: 400, freq: 220 });
  writeWav(h.path("b.wav"), { seconds: 400, freq: 330 });
  const at = (rel) => ({ location: { volumeKey: "letter:M", relPath: rel }, durationMs: 400000 });
  await importTracks(h, [track(1, at("a.wav")), track(2, at("b.wav"))]);
  const [a, b] = (await h.call("search_tracks", { query: "" })).rows;
  const s = await openPage(h);
  try {
    // Load and play both decks the way the page's own controls do.
    await s.page.evaluate(
      async ([idA, idB]) => {
        const post = (cmd, args) =>
          window.webkit.messageHandlers.vesko.postMessage(JSON.stringify({ cmd, args }));
        await post("load_track", { deck: 0, trackId: idA });
        await post("load_track", { deck: 1, trackId: idB });
        await post("play_deck", { deck: 0 });
        await post("play_deck", { deck: 1 });
      },
      [a.id, b.id],
    );
    await s.page.getByRole("button", { name: "Mix", exact: true }).click();
    // A timeline trace of the renderer; each window between two firings of the
    // 200 ms interval timer is one tick, and its main-thread time is the sum of
    // the tasks run on the renderer's main thread inside it.
    const cdp = await s.page.context().newCDPSession(s.page);
    const events = [];
    cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
    const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    await cdp.send("Tracing.start", {
      traceConfig: {
        includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline"],
      },
    });
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    await cdp.send("Tracing.end");
    await done;
    const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
    const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
    const fires = onMain.filter((e) => e.name === "TimerFire");
    const byTimer = new Map();
    for (const f of fires) {
      const id = f.args?.data?.timerId;
      byTimer.set(id, [...(byTimer.get(id) ?? []), f.ts]);
    }
    const ticks = [...byTimer.values()].sort((x, y) => y.length - x.length)[0];
    const tasks = onMain.filter((e) => e.name === "RunTask" && e.ph === "X");
    const perTick = [];
    for (let i = 0; i + 1 < ticks.length; i++) {
      let busy = 0;
      for (const t of tasks) if (t.ts >= ticks[i] && t.ts < ticks[i + 1]) busy += t.dur;
      perTick.push(busy / 1000);
    }
    if (process.env.VESKO_POLL_BENCH_DETAIL) {
      const totals = new Map();
      for (const e of onMain)
        if (e.ph === "X" && e.dur) totals.set(e.name, (totals.get(e.name) ?? 0) + e.dur);
      console.log(
        [...totals]
          .sort((x, y) => y[1] - x[1])
          .slice(0, 15)
          .map(([n, d]) => `${n} ${(d / 1000).toFixed(1)}`)
          .join(", "),
      );
    }
    const playing = await h.call("deck_status", { deck: 0 });
    perTick.sort((x, y) => x - y);
    console.log(
      `deck poll tick main-thread time over ${SECONDS} s (${perTick.length} ticks, both decks ` +
        `playing=${playing.playing}): median ${pct(perTick, 50).toFixed(2)} ms, ` +
        `p99 ${pct(perTick, 99).toFixed(2)} ms, max ${perTick[perTick.length - 1].toFixed(2)} ms`,
    );
  } finally {
    await s.close();
    await h.close();
  }
}
