// The library view in the real window (WebKitGTK under Xvfb, 1280 x 800, driven
// through WebKitWebDriver) on a 100,000-track library, each figure beside the
// native calls it waits for, timed in the same run:
// - a one-word search: the input to the table painted, less the 120 ms search
//   timer and the bare search_tracks for the same word, as the DJ waits for it;
// - opening a 5,000-track list crate: the click to the rows painted, less the
//   search timer's 120 ms and the native answers;
// - scrolling that crate top to bottom at 120 px per frame: frame intervals, as
//   the page does it beside the same scroll with the page's scroll handling
//   blocked (the engine's floor), and the page's own time in each frame.
// The bare native calls are timed on the same library through the harness
// before the window opens.
import { readFileSync, readdirSync } from "node:fs";
import os from "node:os";
import { payload } from "../../tests/e2e/fixtures.mjs";
import { check, inWindow, report } from "../../tests/window/suite.mjs";
import {
  CRATE,
  TRACKS,
  WORDS,
  fmt,
  instrument,
  libraryBatches,
  median,
  timedHarness,
} from "../library-data.mjs";

const SEARCH_DELAY_MS = 120;
const STEP_PX = 120;

const loadNow = () =>
  os
    .loadavg()
    .map((n) => n.toFixed(1))
    .join(" ");

// The CPU time (ms) each kind of thread of the web processes below `root` has
// used so far: WebKit's own split of a frame's work, which the machine's load
// does not lengthen as it does the frame's wall time.
function webThreads(root) {
  const stat = (path) => {
    try {
      const st = readFileSync(path, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      const name = st.slice(st.indexOf("(") + 1, st.lastIndexOf(")"));
      return { name, ppid: Number(f[1]), ms: (Number(f[11]) + Number(f[12])) * 10 };
    } catch {
      return null;
    }
  };
  const procs = new Map();
  for (const d of readdirSync("/proc"))
    if (/^\d+$/.test(d)) procs.set(Number(d), stat(`/proc/${d}/stat`));
  const below = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of procs)
      if (p && !below.has(pid) && below.has(p.ppid)) grew = below.add(pid);
  }
  // Threads that end between two readings take their time with them, so only
  // the long-lived kinds are kept.
  const kinds = { main: 0, paint: 0, compositor: 0, gl: 0 };
  for (const pid of below) {
    if (!procs.get(pid)?.name.startsWith("WebKitWebProces")) continue;
    for (const t of readdirSync(`/proc/${pid}/task`)) {
      const th = stat(`/proc/${pid}/task/${t}/stat`);
      if (!th) continue;
      const kind =
        Number(t) === pid
          ? "main"
          : th.name.startsWith("Skia")
            ? "paint"
            : th.name.includes("Compositor")
              ? "compositor"
              : th.name.startsWith("llvmpipe")
                ? "gl"
                : null;
      if (kind) kinds[kind] += th.ms;
    }
  }
  return kinds;
}

function threadFigures(before, after, frames) {
  const per = (k) => fmt((after[k] - before[k]) / frames);
  return (
    `CPU per frame of the web process: main thread ${per("main")} ms, painting workers ` +
    `${per("paint")} ms, compositor ${per("compositor")} ms, software GL ${per("gl")} ms`
  );
}

const pct = (xs, p) =>
  [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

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
    // Each word's second search: the first reads a cold database.
    for (const word of WORDS) {
      await h.call("search_tracks", { query: word });
      bare.search.push((await h.call("search_tracks", { query: word })).ms);
    }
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
  let input = 0;
  const since = window.__calls.length;
  // The first change to the table after the rows' answer: React's commit.
  let committed = null;
  const seen = new window.MutationObserver(() => {
    const answered = window.__calls
      .slice(since)
      .find((c) => c.cmd === "search_tracks" && c.answered !== null);
    if (answered && committed === null) committed = performance.now();
  });
  seen.observe(document.querySelector(".table-scroll"), {
    childList: true,
    subtree: true,
    characterData: true,
  });
  window
    .__paintedWhen(() => {
      const answered = window.__calls
        .slice(since)
        .some((c) => c.cmd === "search_tracks" && c.answered !== null);
      const shown = window.__titles();
      return answered && shown.length > 0 && shown.every((t) => t.includes(word));
    })
    .then((end) => {
      seen.disconnect();
      done({ input, end, committed, calls: window.__calls.slice(since) });
    });
  const box = document.querySelector(".search-wrap input");
  Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, "value").set.call(box, word);
  input = performance.now();
  box.dispatchEvent(new window.Event("input", { bubbles: true }));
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

// Scrolls the table from top to bottom, `step` px per frame; leaves, in
// `window.__scrolled`, the frame times, the time the table's own scroll
// listener took in each scroll event, and the title of the last row in view. With `blocked`, a capturing listener stops every scroll
// event before the table's own, so no row changes: what this engine costs for
// the scroll itself. Polled for, since it runs longer than a driver request may
// take.
function scrollThrough(step, blocked) {
  window.__scrolled = null;
  const done = (result) => (window.__scrolled = result);
  const sc = document.querySelector(".table-scroll");
  const block = (ev) => ev.target === sc && ev.stopPropagation();
  if (blocked) window.addEventListener("scroll", block, { capture: true });
  // The table's listener runs between these two: the first on the way down,
  // the second after every listener the table added before it.
  let entered = 0;
  const handler = [];
  const enter = (ev) => ev.target === sc && (entered = performance.now());
  const leave = () => handler.push(performance.now() - entered);
  window.addEventListener("scroll", enter, { capture: true });
  sc.addEventListener("scroll", leave, { passive: true });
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
      window.removeEventListener("scroll", block, { capture: true });
      window.removeEventListener("scroll", enter, { capture: true });
      sc.removeEventListener("scroll", leave);
      done({ stamps, handler, last: last?.tr.cells[1]?.textContent ?? null });
      return;
    }
    sc.scrollTop += step;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(() => requestAnimationFrame(frame));
}

// One scroll's figures: the frame intervals against 16.7 ms and 25 ms, and the
// time of the table's own listener in each scroll event.
function scrollFigures({ stamps, handler }) {
  const gaps = stamps.slice(1).map((t, i) => t - stamps[i]);
  // This engine's clock counts whole milliseconds, so a frame on time reads
  // 16 or 17 ms: a frame over 16.7 ms reads 18 or more.
  const over = gaps.filter((g) => g > 17).length;
  const late = gaps.filter((g) => g > 16.7 * 1.5).length;
  const long = gaps.filter((g) => g > 50).length;
  const share = (n) => `${fmt((n / gaps.length) * 100)} %`;
  return (
    `${gaps.length} frames, ${over} (${share(over)}) over 16.7 ms, ${late} (${share(late)}) ` +
    `dropped (over 25 ms), ${long} over 50 ms; median ${fmt(median(gaps))} ms, p99 ` +
    `${fmt(pct(gaps, 0.99))} ms, longest ${fmt(Math.max(...gaps))} ms; the table's scroll ` +
    `listener median ${fmt(median(handler.length ? handler : [0]))} ms, p95 ` +
    `${fmt(pct(handler.length ? handler : [0], 0.95))} ms`
  );
}

async function settle(browser) {
  await browser.executeAsync((done) => setTimeout(done, 400));
}

await inWindow("the library benchmark in the window", prepare, async (browser, ctx) => {
  const { prepared, driver } = ctx;
  const bare = prepared;
  await browser.setTimeout({ script: 600000 });
  await browser.$(".table-scroll tbody tr").waitForExist({ timeout: 60000 });
  await browser.execute(instrument);
  await settle(browser);

  await check("one-word searches", async () => {
    const total = [];
    const native = [];
    const beyond = [];
    const toCommit = [];
    const toPaint = [];
    // All Tracks starts with the titles of the first word: it comes after
    // another; 24 words, the first four twice.
    for (const word of [...WORDS.slice(1), WORDS[0], ...WORDS.slice(1, 5)]) {
      const { input, end, committed, calls } = await browser.executeAsync(searchFor, word);
      const st = calls.find((c) => c.cmd === "search_tracks");
      toCommit.push(committed - st.answered);
      toPaint.push(end - committed);
      total.push(end - input);
      native.push(st.answered - st.posted);
      // What the DJ waits for beyond the timer and the bare native search: the
      // painted frame, not the commit, and no later answer taken off.
      beyond.push(end - input - SEARCH_DELAY_MS - bare.search[WORDS.indexOf(word)]);
      await settle(browser);
    }
    console.log(
      `one-word search, input → painted, median of ${total.length}: ${fmt(median(total))} ms; ` +
        `search_tracks as the page sees it ${fmt(median(native))} ms; page time beyond the ` +
        `${SEARCH_DELAY_MS} ms timer and the bare search_tracks median ${fmt(median(beyond))} ms, ` +
        `p95 ${fmt(pct(beyond, 0.95))} ms (goal: median ≤ 16, p95 ≤ 33; ` +
        `max ${fmt(Math.max(...beyond))}); search_tracks' answer to the table's commit median ` +
        `${fmt(median(toCommit))} ms, the commit to painted median ${fmt(median(toPaint))} ms; ` +
        `load average ${loadNow()}; bare ` +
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
        `${SEARCH_DELAY_MS} ms search timer ${fmt(median(beyond))} ms, p95 ` +
        `${fmt(pct(beyond, 0.95))} ms; load average ${loadNow()}; bare ` +
        `playlist_tracks ${fmt(median(bare.crate))} ms`,
    );
  });

  // As the page does it, then with its scroll handling blocked, twice each in
  // turn, so a change in the machine's load shows in both.
  await check("scrolling the 5,000-track crate", async () => {
    // The crate's last entry is its track 2 × CRATE - 1.
    const n = CRATE * 2 - 1;
    const lastTitle = `${WORDS[n % WORDS.length]} ${WORDS[Math.floor(n / WORDS.length) % WORDS.length]} ${n}`;
    for (const round of [1, 2]) {
      for (const blocked of [false, true]) {
        await settle(browser);
        const before = webThreads(driver.process.pid);
        await browser.execute(scrollThrough, STEP_PX, blocked);
        const scrolled = await browser.waitUntil(() => browser.execute(() => window.__scrolled), {
          timeout: 300000,
          interval: 2000,
          timeoutMsg: "the scroll never reached the end",
        });
        const after = webThreads(driver.process.pid);
        console.log(
          `scrolling it top to bottom at ${STEP_PX} px per frame, ` +
            `${blocked ? "the page's scroll handling blocked (the floor)" : "as the page does it"}` +
            ` (round ${round}, load average ${loadNow()}): ${scrollFigures(scrolled)}; ` +
            threadFigures(before, after, scrolled.stamps.length) +
            (blocked ? "" : `; last row in view ${JSON.stringify(scrolled.last)}`),
        );
        if (!blocked && scrolled.last !== lastTitle)
          throw new Error(`the last row in view is ${JSON.stringify(scrolled.last)}`);
      }
    }
  });
});
report("window library benchmark");
