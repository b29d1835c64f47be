// The library view in the real window (WebKitGTK under Xvfb, 1280 x 800, driven
// through WebKitWebDriver) on a 100,000-track library, each figure beside the
// native calls it waits for, timed in the same run:
// - a one-word search: the search timer firing (its search_tracks posted) to the
//   table painted, less the native answers the page waited for;
// - opening a 5,000-track list crate: the click to the rows painted, less the
//   search timer's 120 ms and the native answers;
// - scrolling that crate top to bottom at 120 px per frame: frame intervals.
// The bare native calls are timed on the same library through the harness
// before the window opens.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { payload } from "../../tests/e2e/fixtures.mjs";
import { check, harnessBinary, inWindow, report } from "../../tests/window/suite.mjs";
import { CRATE, TRACKS, WORDS, fmt, instrument, libraryBatches, median } from "../library-data.mjs";

const SEARCH_DELAY_MS = 120;
const STEP_PX = 120;

const pct = (xs, p) =>
  [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

// The harness on the window's data folder, each call timed from its line
// written to its answer read.
function timedHarness(dataDir) {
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

async function prepare(dataDir) {
  const h = timedHarness(dataDir);
  try {
    const t0 = performance.now();
    for (const { tracks, playlists } of libraryBatches())
      await h.call("import_collection", { payload: payload(tracks, playlists) });
    console.log(
      `library of ${TRACKS} tracks imported in ${((performance.now() - t0) / 1000).toFixed(1)} s`,
    );
    const bare = { search: [], playlists: [], stats: [], crate: [] };
    for (const word of WORDS) bare.search.push((await h.call("search_tracks", { query: word })).ms);
    const { ok: tree } = await h.call("list_playlists");
    const id = tree.find((n) => n.name === "Big Set").id;
    for (let i = 0; i < 5; i++) {
      bare.playlists.push((await h.call("list_playlists")).ms);
      bare.stats.push((await h.call("library_stats")).ms);
      bare.crate.push((await h.call("playlist_tracks", { playlistId: id })).ms);
    }
    return bare;
  } finally {
    await h.close();
  }
}

// Types `word` into the search box at once and answers when its rows are painted.
function searchFor(word, done) {
  const since = window.__calls.length;
  window
    .__paintedWhen(() => {
      const answered = window.__calls
        .slice(since)
        .some((c) => c.cmd === "search_tracks" && c.answered !== null);
      const shown = window.__titles();
      return answered && shown.length > 0 && shown.every((t) => t.includes(word));
    })
    .then((end) => done({ end, calls: window.__calls.slice(since) }));
  const input = document.querySelector(".search-wrap input");
  Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, "value").set.call(input, word);
  input.dispatchEvent(new window.Event("input", { bubbles: true }));
}

// Clicks the crate named `name` and answers when its first row is painted.
function openCrate(name, first, done) {
  const since = window.__calls.length;
  const item = [...document.querySelectorAll(".sb-item")].find((e) => e.textContent.includes(name));
  const clicked = performance.now();
  window
    .__paintedWhen(() => {
      const mine = window.__calls.slice(since);
      return (
        mine.some((c) => c.cmd === "playlist_tracks" && c.answered !== null) &&
        document.querySelector(".table-scroll tbody tr")?.cells[1]?.textContent === first
      );
    })
    .then((end) => done({ clicked, end, calls: window.__calls.slice(since) }));
  item.click();
}

// Scrolls the table from top to bottom, `step` px per frame; leaves the frame
// times and the title of the last row in view in `window.__scrolled`. Polled
// for, since it runs longer than a driver request may take.
function scrollThrough(step) {
  window.__scrolled = null;
  const done = (result) => (window.__scrolled = result);
  const sc = document.querySelector(".table-scroll");
  sc.scrollTop = 0;
  const stamps = [];
  const frame = (t) => {
    stamps.push(t);
    if (sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 1) {
      const bottom = sc.getBoundingClientRect().bottom;
      const last = [...sc.querySelectorAll("tbody tr")]
        .map((tr) => ({ tr, r: tr.getBoundingClientRect() }))
        .filter(({ r }) => r.bottom <= bottom + 1)
        .sort((a, b) => b.r.top - a.r.top)[0];
      done({ stamps, last: last?.tr.cells[1]?.textContent ?? null });
      return;
    }
    sc.scrollTop += step;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(() => requestAnimationFrame(frame));
}

async function settle(browser) {
  await browser.executeAsync((done) => setTimeout(done, 400));
}

await inWindow("the library benchmark in the window", prepare, async (browser, { prepared }) => {
  const bare = prepared;
  await browser.setTimeout({ script: 600000 });
  await browser.$(".table-scroll tbody tr").waitForExist({ timeout: 60000 });
  await browser.execute(instrument);
  await settle(browser);

  await check("one-word searches", async () => {
    const total = [];
    const native = [];
    const beyond = [];
    // All Tracks starts with the titles of the first word: it comes last.
    for (const word of [...WORDS.slice(1), WORDS[0]]) {
      const { end, calls } = await browser.executeAsync(searchFor, word);
      const st = calls.find((c) => c.cmd === "search_tracks");
      const waited = calls.filter(
        (c) =>
          ["search_tracks", "list_playlists", "library_stats"].includes(c.cmd) &&
          c.answered !== null &&
          c.answered <= end,
      );
      const lastAnswer = Math.max(...waited.map((c) => c.answered));
      total.push(end - st.posted);
      native.push(lastAnswer - st.posted);
      beyond.push(end - lastAnswer);
      await settle(browser);
    }
    console.log(
      `one-word search, timer → painted, median of ${total.length}: ${fmt(median(total))} ms; ` +
        `the native answers it waited for ${fmt(median(native))} ms; page time beyond them ` +
        `${fmt(median(beyond))} ms (goal ≤ 30, max ${fmt(Math.max(...beyond))}); bare ` +
        `search_tracks ${fmt(median(bare.search))} ms, list_playlists ` +
        `${fmt(median(bare.playlists))} ms, library_stats ${fmt(median(bare.stats))} ms`,
    );
  });

  // The crate's first entry is track 1.
  const first = `${WORDS[1]} ${WORDS[0]} 1`;
  await check("opening the 5,000-track crate", async () => {
    await browser.executeAsync(searchFor, "");
    const totals = [];
    const beyond = [];
    const native = [];
    for (let round = 0; round < 5; round++) {
      await browser.execute(() =>
        [...document.querySelectorAll(".sb-item")]
          .find((e) => e.textContent.includes("All Tracks"))
          .click(),
      );
      await browser.waitUntil(
        () => browser.execute(() => !document.querySelector(".crate-header")),
        { timeout: 10000 },
      );
      await settle(browser);
      const { clicked, end, calls } = await browser.executeAsync(openCrate, "Big Set", first);
      const pt = calls.find((c) => c.cmd === "playlist_tracks");
      const waited = calls.filter(
        (c) =>
          ["playlist_tracks", "list_playlists", "library_stats"].includes(c.cmd) &&
          c.answered !== null &&
          c.answered <= end,
      );
      const lastAnswer = Math.max(...waited.map((c) => c.answered));
      totals.push(end - clicked);
      native.push(lastAnswer - pt.posted);
      beyond.push(end - clicked - SEARCH_DELAY_MS - (lastAnswer - pt.posted));
    }
    console.log(
      `${CRATE}-track list crate, click → painted median ${fmt(median(totals))} ms; the native ` +
        `answers it waited for ${fmt(median(native))} ms; page time beyond them and the ` +
        `${SEARCH_DELAY_MS} ms search timer ${fmt(median(beyond))} ms (goal ≤ 100); bare ` +
        `playlist_tracks ${fmt(median(bare.crate))} ms`,
    );
  });

  await check("scrolling the 5,000-track crate", async () => {
    await settle(browser);
    await browser.execute(scrollThrough, STEP_PX);
    const { stamps, last } = await browser.waitUntil(
      () => browser.execute(() => window.__scrolled),
      { timeout: 300000, interval: 2000, timeoutMsg: "the scroll never reached the end" },
    );
    const gaps = stamps.slice(1).map((t, i) => t - stamps[i]);
    // This engine's clock counts whole milliseconds, so a frame on time reads
    // 16 or 17 ms: a frame over 16.7 ms reads 18 or more.
    const over = gaps.filter((g) => g > 17).length;
    const late = gaps.filter((g) => g > 16.7 * 1.5).length;
    const long = gaps.filter((g) => g > 50).length;
    console.log(
      `scrolling it top to bottom at ${STEP_PX} px per frame: ${gaps.length} frames, ` +
        `${over} (${fmt((over / gaps.length) * 100)} %) over 16.7 ms (goal ≤ 5 %), ${late} over ` +
        `25 ms, ${long} over 50 ms (goal 0); median ${fmt(median(gaps))} ms, p99 ` +
        `${fmt(pct(gaps, 0.99))} ms, longest ${fmt(Math.max(...gaps))} ms; last row in view ` +
        `${JSON.stringify(last)}`,
    );
  });
});
report("window library benchmark");
