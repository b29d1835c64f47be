// The library view on a 100,000-track library: from the search timer firing to
// the table painted for one-word queries (median of 20), beside the native calls
// the refresh waits for and the bare `search_tracks` time; then a 5,000-track
// list crate: time to first paint and the longest main-thread task while it
// scrolls.
import { importTracks } from "../../tests/e2e/fixtures.mjs";
import { Harness, openPage } from "../../tests/e2e/rig.mjs";
import { CRATE, TRACKS, WORDS, fmt, instrument, libraryBatches, median } from "../library-data.mjs";

async function buildLibrary(h) {
  for (const { tracks, playlists } of libraryBatches()) await importTracks(h, tracks, playlists);
}

export async function run() {
  const h = new Harness({ audio: false });
  const t0 = Date.now();
  await buildLibrary(h);
  console.log(`library of ${TRACKS} tracks imported in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const s = await openPage(h, { beforeLoad: (s) => s.page.addInitScript(instrument) });
  try {
    const { page } = s;
    await page.waitForSelector(".table-scroll tbody tr");
    const search = page.locator(".search-wrap input");

    const total = [];
    const native = [];
    const bare = [];
    for (const word of WORDS) {
      const since = await page.evaluate(() => window.__calls.length);
      const painted = page.evaluate(
        ([w, n]) =>
          window.__paintedWhen(() => {
            const mine = window.__calls.slice(n);
            const answered = ["search_tracks", "list_playlists", "library_stats"].every((cmd) =>
              mine.some((c) => c.cmd === cmd && c.answered !== null),
            );
            const shown = [...document.querySelectorAll(".table-scroll tbody tr")]
              .slice(0, 5)
              .map((tr) => tr.children[1].textContent);
            return answered && shown.length > 0 && shown.every((t) => t.includes(w));
          }),
        [word, since],
      );
      await search.fill(word);
      const end = await painted;
      const calls = await page.evaluate((n) => window.__calls.slice(n), since);
      const st = calls.find((c) => c.cmd === "search_tracks");
      const rest = calls.filter((c) => c.cmd === "list_playlists" || c.cmd === "library_stats");
      const nativeChain =
        st.answered - st.posted + Math.max(...rest.map((c) => c.answered)) - st.answered;
      total.push(end - st.posted);
      native.push(nativeChain);
      // The bare native call, straight to the harness, between two page queries.
      const b0 = performance.now();
      await h.call("search_tracks", { query: word });
      bare.push(performance.now() - b0);
    }
    const beyond = total.map((t, i) => t - native[i]);
    console.log(
      `one-word search, timer → painted, median of ${total.length}: ${fmt(median(total))} ms; ` +
        `its native calls through the rig ${fmt(median(native))} ms; page time beyond them ` +
        `${fmt(median(beyond))} ms (goal ≤ 30, max ${fmt(Math.max(...beyond))}); ` +
        `bare search_tracks ${fmt(median(bare))} ms`,
    );

    // The 5,000-track crate: from the timer's playlist_tracks to the painted rows.
    await search.fill("");
    await page.waitForFunction(() => !document.querySelector(".search-wrap input").value);
    const firsts = [];
    const beyondCrate = [];
    for (let round = 0; round < 5; round++) {
      await page.locator(".sb-item", { hasText: "All Tracks" }).click();
      await page.waitForFunction(() => !document.querySelector(".crate-header"));
      await page.waitForTimeout(200);
      const since = await page.evaluate(() => window.__calls.length);
      // The table draws the rows in view: painted when the crate's first are.
      const painted = page.evaluate(
        (n) =>
          window.__paintedWhen(() =>
            document.querySelector(
              `.table-scroll table[aria-rowcount="${n + 1}"] tbody tr.track-row`,
            ),
          ),
        CRATE,
      );
      await page.locator(".sb-item", { hasText: "Big Set" }).click();
      const end = await painted;
      const calls = await page.evaluate((n) => window.__calls.slice(n), since);
      const pt = calls.find((c) => c.cmd === "playlist_tracks");
      const lastAnswer = Math.max(
        ...calls
          .filter((c) => ["playlist_tracks", "list_playlists", "library_stats"].includes(c.cmd))
          .map((c) => c.answered),
      );
      firsts.push(end - pt.posted);
      beyondCrate.push(end - lastAnswer);
    }
    const bareCrate = performance.now();
    const id = (await h.call("list_playlists")).find((n) => n.name === "Big Set").id;
    await h.call("playlist_tracks", { playlistId: id });
    const bareCrateMs = performance.now() - bareCrate;

    // Scroll it by wheel, 40 steps, and read the renderer's main-thread tasks.
    const cdp = await page.context().newCDPSession(page);
    const events = [];
    cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
    const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
    await cdp.send("Tracing.start", {
      traceConfig: {
        includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline"],
      },
    });
    await page.mouse.move(700, 400);
    for (let i = 0; i < 40; i++) {
      await page.mouse.wheel(0, 1500);
      await page.waitForTimeout(16);
    }
    for (let i = 0; i < 20; i++) {
      await page.mouse.wheel(0, -3000);
      await page.waitForTimeout(16);
    }
    await cdp.send("Tracing.end");
    await done;
    const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
    const tasks = events
      .filter(
        (e) => e.pid === main.pid && e.tid === main.tid && e.name === "RunTask" && e.ph === "X",
      )
      .map((e) => e.dur / 1000)
      .sort((a, b) => a - b);
    const over = tasks.filter((t) => t > 16).length;
    console.log(
      `${CRATE}-track list crate: timer → painted median ${fmt(median(firsts))} ms, page time after ` +
        `its last native answer ${fmt(median(beyondCrate))} ms (goal ≤ 100); bare playlist_tracks ` +
        `${fmt(bareCrateMs)} ms; scrolling: ${tasks.length} main-thread tasks, longest ` +
        `${fmt(tasks.at(-1) ?? 0)} ms, ${over} over 16 ms (goal 0)`,
    );
  } finally {
    await s.close();
    await h.close();
  }
}
