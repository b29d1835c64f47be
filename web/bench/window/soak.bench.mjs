// A night in the real window: a 10,000-track library with real-length MP3,
// FLAC and WAV files, both decks playing into a private PulseAudio null sink, a
// new track loaded on alternating decks every minute through the page's own
// buttons, the crossfader moved, searches typed and a crate opened now and
// then, a set recorded, and the page's own polls all the time. Every 30 s it
// prints each process's memory, threads, descriptors and processor use; at the
// start and the end the deck poll's answer times; at the end the web process's
// processor use with both decks playing in Mix, playing with the deck strip
// hidden (no waveform drawn), and with both paused. If the page's process
// dies, the program loads the page again and the night goes on in a new
// session on the same program.
//
// VESKO_SOAK_MINUTES (60), VESKO_SOAK_TRACKS (10000), VESKO_SOAK_FILES (24),
// VESKO_SOAK_PHASE_S (60), VESKO_SOAK_RECORD (1), and VESKO_SOAK_PROGRAM (the
// built program), a command that starts it, say under a heap profiler.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { payload, track } from "../../tests/e2e/fixtures.mjs";
import {
  harness,
  onDrives,
  processesUnder,
  sleep,
  startDriver,
  startPulse,
  startXvfb,
  stop,
  waitFor,
  within,
} from "../../tests/window/rig.mjs";
import {
  attach,
  clickAt,
  harnessBinary,
  program,
  session,
  windowEnv,
} from "../../tests/window/suite.mjs";
import { WORDS } from "../library-data.mjs";

const MINUTES = Number(process.env.VESKO_SOAK_MINUTES ?? 60);
const TRACKS = Number(process.env.VESKO_SOAK_TRACKS ?? 10000);
const FILES = Number(process.env.VESKO_SOAK_FILES ?? 24);
const SAMPLE_MS = 30000;
// VESKO_SOAK_RECORD=0 leaves the set unrecorded (and the Record button still).
const RECORD = process.env.VESKO_SOAK_RECORD !== "0";
// How long each processor-use phase lasts (VESKO_SOAK_PHASE_S, 60).
const PHASE_MS = Number(process.env.VESKO_SOAK_PHASE_S ?? 60) * 1000;
const RATE = 44100;
const TICK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

const log = (...a) => console.log(new Date().toISOString().slice(11, 19), ...a);
const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[xs.length >> 1] : NaN);
const pct = (xs, p) =>
  xs.length
    ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))]
    : NaN;

// The file tracks: "Night 01" … with 4 to 7 minutes of a pulsing two-tone
// signal each, a third of each kind.
function fileTracks(dir) {
  const out = [];
  for (let i = 1; i <= FILES; i++) {
    const kind = ["mp3", "flac", "wav"][i % 3];
    const seconds = 240 + ((i * 37) % 180);
    const name = `night-${String(i).padStart(2, "0")}.${kind}`;
    const f = 80 + i * 7;
    execFileSync(
      "ffmpeg",
      [
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        `aevalsrc=0.4*sin(2*PI*${f}*t)*(0.6+0.4*sin(2*PI*2*t))+0.1*sin(2*PI*${f * 9}*t)|` +
          `0.4*sin(2*PI*${f * 1.5}*t)*(0.6+0.4*sin(2*PI*2*t)):s=${RATE}:d=${seconds}`,
        ...(kind === "mp3" ? ["-b:a", "192k"] : kind === "wav" ? ["-c:a", "pcm_s16le"] : []),
        join(dir, name),
      ],
      { stdio: "ignore" },
    );
    out.push(
      track(TRACKS + i, {
        title: `Night ${String(i).padStart(2, "0")}`,
        durationMs: seconds * 1000,
        sampleRate: RATE,
        location: { volumeKey: "letter:M", relPath: name },
      }),
    );
  }
  return out;
}

function libraryTracks() {
  const out = [];
  for (let i = 1; i <= TRACKS; i++) {
    const w = WORDS[i % WORDS.length];
    const v = WORDS[Math.floor(i / WORDS.length) % WORDS.length];
    out.push(
      track(i, {
        title: `${w} ${v} ${i}`,
        artist: `Artist ${i % 997}`,
        bpm: 110 + (i % 30),
        key: ["Am", "C", "Em", "G", "Dm"][i % 5],
        genre: ["House", "Techno", "Disco"][i % 3],
      }),
    );
  }
  return out;
}

// Each process under the driver: memory (kB), threads, descriptors and
// processor ticks.
function processes(driver) {
  return processesUnder(driver.process.pid)
    .filter((p) => p.name !== "WebKitWebDriver")
    .map((p) => {
      try {
        const status = readFileSync(`/proc/${p.pid}/status`, "utf8");
        const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? 0);
        const stat = readFileSync(`/proc/${p.pid}/stat`, "utf8");
        const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        return {
          pid: p.pid,
          name: p.name.startsWith("WebKitWebProces")
            ? "web"
            : p.name.startsWith("WebKitNetwork")
              ? "network"
              : p.name === "vesko-studio"
                ? "program"
                : p.name,
          rss: field("VmRSS"),
          anon: field("RssAnon"),
          threads: field("Threads"),
          fds: readdirSync(`/proc/${p.pid}/fd`).length,
          ticks: Number(rest[11]) + Number(rest[12]),
        };
      } catch {
        return null;
      }
    })
    .filter(Boolean);
}

// In the page: the deck poll's answer times, the last 600 of them, and when the
// last one answered.
function instrument() {
  if (window.__soak) return;
  const handler = window.webkit.messageHandlers.vesko;
  const post = handler.postMessage.bind(handler);
  // Held, so the engine keeps this wrapper of the handler (with the
  // replaced method) instead of making a new one after a collection.
  const soak = { times: [], last: 0, handler };
  window.__soak = soak;
  handler.postMessage = (m) => {
    if (!m.includes('"deck_status"')) return post(m);
    const t0 = performance.now();
    return post(m).then((r) => {
      const t = performance.now();
      soak.times.push(t - t0);
      if (soak.times.length > 600) soak.times.splice(0, soak.times.length - 600);
      soak.last = Date.now();
      return r;
    });
  };
}

const pageState = (browser) =>
  browser.execute(() => ({
    play: [...document.querySelectorAll(".deck-play")].map((b) => ({
      text: b.textContent,
      disabled: b.disabled,
    })),
    record: [...document.querySelectorAll(".topbar > button")]
      .map((b) => b.textContent)
      .find((t) => t.includes("Record")),
    banner: document.querySelector(".banner")?.textContent ?? null,
    mode: document.querySelector(".mode-bar button.active")?.textContent ?? null,
    soak: window.__soak ? { times: window.__soak.times.slice(), last: window.__soak.last } : null,
  }));

// A click on the `index`-th of `selector` whose text includes `text` (or on its
// `inner` element), `fx` of the way across.
async function clickOn(browser, selector, text, index = 0, fx = 0.5, inner = null) {
  const box = await browser.execute(
    (sel, t, i, f, within) => {
      const found = [...document.querySelectorAll(sel)].filter((x) => x.textContent.includes(t))[i];
      const e = found && within ? found.querySelector(within) : found;
      if (!e) return null;
      e.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.left + r.width * f), y: Math.round(r.top + r.height / 2) };
    },
    selector,
    text,
    index,
    fx,
    inner,
  );
  if (!box) throw new Error(`no ${selector} shows ${text}`);
  await clickAt(browser, box.x, box.y);
}

// Types `text` into the search box in place of what it holds. The page sees
// each character as an input event, as from the keyboard; WebDriver's own key
// actions can stall for good on a loaded machine, which would end the night.
async function typeSearch(browser, text) {
  await browser.execute((t) => {
    const input = document.querySelector(".search-wrap input");
    const set = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, "value").set;
    input.focus();
    for (let i = 0; i <= t.length; i++) {
      set.call(input, t.slice(0, i));
      input.dispatchEvent(new window.Event("input", { bubbles: true }));
    }
  }, text);
}

async function switchMode(browser, label) {
  await clickOn(browser, ".mode-bar button", label);
  await waitFor(`mode ${label}`, async () => (await pageState(browser)).mode === label);
}

const tmp = await mkdtemp(join(tmpdir(), "vesko-soak-"));
let xvfb;
let pulse;
let driver;
let second;
let browser;
try {
  xvfb = await startXvfb();
  const env = windowEnv(xvfb.display, tmp);
  const dataDir = join(env.XDG_DATA_HOME, "studio.vesko.deck");
  await mkdir(dataDir, { recursive: true, mode: 0o700 });
  const mnt = join(tmp, "mnt");
  mkdirSync(join(mnt, "m"), { recursive: true });
  log(`making ${FILES} files and a ${TRACKS}-track library`);
  const files = fileTracks(join(mnt, "m"));
  const library = libraryTracks();
  const crate = {
    name: "Night Crate",
    kind: "list",
    tracks: files.map((t) => ({ rekordboxId: t.rekordboxId })),
  };
  await harness(harnessBinary, dataDir, [
    { cmd: "import_collection", args: { payload: payload([...library, ...files], [crate]) } },
  ]);
  pulse = await startPulse(join(tmp, "pulse"));
  env.PULSE_SERVER = pulse.env.PULSE_SERVER;
  env.ALSA_CONFIG_PATH = pulse.env.ALSA_CONFIG_PATH;
  driver = await startDriver(env);
  browser = await session(
    driver.port,
    ["--automation"],
    120000,
    onDrives(tmp, mnt, process.env.VESKO_SOAK_PROGRAM ?? program),
  );
  const durations = new Map(files.map((t) => [t.title, t.durationMs]));

  // A page whose process died comes back in the same program; the session ended
  // with it, so the night goes on in a new one on the same program.
  let crashes = 0;
  let answeredAll = true;
  const reattach = async () => {
    crashes++;
    log("the session ended: attaching to the program again");
    await within(10000, "session delete", browser.deleteSession()).catch(() => {});
    const prog = processes(driver).find((p) => p.name === "program");
    if (!prog) throw new Error("the program is gone");
    const inspector = readFileSync(`/proc/${prog.pid}/environ`, "utf8")
      .split("\0")
      .find((v) => v.startsWith("WEBKIT_INSPECTOR_SERVER="))
      ?.slice("WEBKIT_INSPECTOR_SERVER=".length);
    if (second) await stop(second.process);
    second = await startDriver({ ...process.env }, inspector);
    browser = await attach(second.port, 120000);
    await waitFor("the page again", async () =>
      browser.execute(() => document.querySelectorAll(".mode-bar button").length === 5),
    );
    await browser.execute(instrument);
    await switchMode(browser, "Mix");
  };
  // Runs a step of the night; a session ended by the page's process is
  // attached again and the step skipped.
  const step = async (what, body) => {
    try {
      await body();
    } catch (e) {
      if (/session deleted|invalid session id/.test(String(e))) return reattach();
      throw new Error(`${what}: ${e}`, { cause: e });
    }
  };

  await waitFor("the library listed", async () =>
    browser.execute(() => document.querySelectorAll(".table-scroll tbody tr").length > 0),
  );
  await browser.execute(instrument);
  await typeSearch(browser, "Night");
  await waitFor("the file tracks listed", async () =>
    browser.execute(
      (n) =>
        [...document.querySelectorAll(".table-scroll tbody tr")].filter((r) =>
          r.textContent.startsWith("Night "),
        ).length === n,
      FILES,
    ),
  );
  // Night 01 and Night 02 loaded and, after a minute idle, played.
  const loaded = ["Night 01", "Night 02"];
  // Loads the file track `title` onto `deck` from its row's button: searched
  // for by its title, it is the table's first row. Waits for the deck to show
  // it, clicking again while a re-render took the row.
  const loadRow = async (deck, title) => {
    await typeSearch(browser, title);
    await waitFor(`${title} listed first`, async () =>
      browser.execute(
        (t) => document.querySelector(".table-scroll tbody tr")?.textContent.startsWith(t),
        title,
      ),
    );
    for (;;) {
      await clickOn(
        browser,
        ".table-scroll tbody tr",
        title,
        0,
        0.5,
        `.load-deck[title="Load to Deck ${"AB"[deck]}"]`,
      );
      for (let i = 0; i < 100; i++) {
        const shown = await browser.execute(
          (d) => document.querySelectorAll(".deck")[d]?.querySelector(".deck-track")?.textContent,
          deck,
        );
        if (shown === title) return;
        await sleep(100);
      }
    }
  };
  await loadRow(0, "Night 01");
  await loadRow(1, "Night 02");
  await switchMode(browser, "Mix");
  await waitFor("both decks loaded", async () =>
    (await pageState(browser)).play.every((p) => !p.disabled),
  );
  if (RECORD) {
    await clickOn(browser, ".topbar > button", "Record set");
    await waitFor("the recording started", async () =>
      (await pageState(browser)).record.includes("Stop Recording"),
    );
  }

  const ticksOf = (list) => {
    const m = new Map();
    for (const p of list) m.set(`${p.name}`, (m.get(p.name) ?? 0) + p.ticks);
    return m;
  };
  // Cores each process used over `ms` of the page as it is.
  const cpuOver = async (ms) => {
    const a = ticksOf(processes(driver));
    const t0 = Date.now();
    await sleep(ms);
    const b = ticksOf(processes(driver));
    const secs = (Date.now() - t0) / 1000;
    const out = {};
    for (const [name, t] of b) out[name] = ((t - (a.get(name) ?? 0)) / TICK / secs).toFixed(2);
    return out;
  };
  const togglePlay = async (deck) => clickOn(browser, ".deck-play", "", deck);
  const bothPlaying = (want) =>
    waitFor(`both decks ${want ? "playing" : "paused"}`, async () =>
      (await pageState(browser)).play.every((p) => (p.text === "⏸") === want),
    );

  const idleStart = await cpuOver(PHASE_MS);
  log(`CPU, cores, decks loaded and paused in Mix: ${JSON.stringify(idleStart)}`);
  await togglePlay(0);
  await togglePlay(1);
  await bothPlaying(true);
  await sleep(3000);
  const startTimes = (await pageState(browser)).soak.times;

  // The night.
  const start = Date.now();
  const end = start + MINUTES * 60000;
  let nextSample = start;
  let nextLoad = start + 60000;
  let nextAction = start + 20000;
  let deck = 0;
  let fileIndex = 2;
  let action = 0;
  let last = new Map();
  let lastAt = Date.now();
  const samples = [];
  log(
    "min  proc     pid      rss MB  anon MB  net MB  threads  fds  cores   (net: the program's anon less both decks' decoded tracks)",
  );
  while (Date.now() < end) {
    if (Date.now() >= nextSample) {
      nextSample += SAMPLE_MS;
      const list = processes(driver);
      const now = Date.now();
      const minute = (now - start) / 60000;
      let state = null;
      await step("sample", async () => {
        state = await pageState(browser);
      });
      const stale = !state?.soak || now - state.soak.last > 5000;
      if (stale) answeredAll = false;
      const decks = loaded.reduce(
        (sum, t) => sum + ((durations.get(t) ?? 0) / 1000) * RATE * 2 * 4,
        0,
      );
      for (const p of list) {
        const cores = last.has(p.pid)
          ? ((p.ticks - last.get(p.pid)) / TICK / ((now - lastAt) / 1000)).toFixed(2)
          : "-";
        const net = p.name === "program" ? (p.anon / 1024 - decks / 2 ** 20).toFixed(0) : "";
        if (!["program", "web", "network"].includes(p.name)) continue;
        console.log(
          `${minute.toFixed(1).padStart(5)}  ${p.name.padEnd(8)} ${String(p.pid).padEnd(8)} ` +
            `${(p.rss / 1024).toFixed(0).padStart(6)}  ${(p.anon / 1024).toFixed(0).padStart(7)}  ` +
            `${net.padStart(6)}  ${String(p.threads).padStart(7)}  ${String(p.fds).padStart(4)}  ${cores}`,
        );
      }
      const workers = list.filter(
        (p) => p.name !== "program" && !["web", "network"].includes(p.name),
      );
      console.log(
        `${minute.toFixed(1).padStart(5)}  workers  ${workers.length} processes, ` +
          `${(workers.reduce((s, p) => s + p.rss, 0) / 1024).toFixed(0)} MB; ` +
          `poll ${stale ? "NOT ANSWERING" : "answering"}` +
          (state?.soak
            ? ` (last ${now - state.soak.last} ms ago, ${state.soak.times.length} kept)`
            : "") +
          (state?.soak ? `, p50 ${median(state.soak.times).toFixed(1)} ms` : ""),
      );
      samples.push({ minute, list, decks });
      last = new Map(list.map((p) => [p.pid, p.ticks]));
      lastAt = now;
    }
    if (Date.now() >= nextLoad) {
      nextLoad += 60000;
      await step("load", async () => {
        if ((await pageState(browser)).mode !== "Mix") await switchMode(browser, "Mix");
        const index = fileIndex % FILES;
        fileIndex++;
        // Mix shows the library (the night has no plan).
        const title = `Night ${String(index + 1).padStart(2, "0")}`;
        await loadRow(deck, title);
        loaded[deck] = title;
        deck = 1 - deck;
      });
    }
    if (Date.now() >= nextAction) {
      nextAction += 20000;
      const which = action++ % 3;
      await step("action", async () => {
        if (which === 0) {
          await clickOn(browser, ".crossfader", "", 0, 0.2 + Math.random() * 0.6);
        } else if (which === 1) {
          await typeSearch(browser, WORDS[action % WORDS.length]);
          await sleep(1000);
          await typeSearch(browser, "Night");
        } else {
          await clickOn(browser, ".sb-tabs button", "Playlists");
          await waitFor("the crates shown", async () =>
            browser.execute(() =>
              [...document.querySelectorAll(".sidebar .sb-item")].some((e) =>
                e.textContent.includes("Night Crate"),
              ),
            ),
          );
          await clickOn(browser, ".sidebar .sb-item", "Night Crate");
          await sleep(1000);
          await clickOn(browser, ".sidebar .sb-item", "All Tracks");
        }
      });
    }
    await sleep(500);
  }

  const endTimes = (await pageState(browser)).soak.times;
  const times = (xs) =>
    `p50 ${median(xs).toFixed(1)} ms, p95 ${pct(xs, 0.95).toFixed(1)} ms over ${xs.length} answers`;
  log(`deck poll at the start: ${times(startTimes)}`);
  log(`deck poll at the end:   ${times(endTimes)}`);

  if ((await pageState(browser)).mode !== "Mix") await switchMode(browser, "Mix");
  const playingMix = await cpuOver(PHASE_MS);
  await switchMode(browser, "Select");
  const playingHidden = await cpuOver(PHASE_MS);
  await switchMode(browser, "Mix");
  await togglePlay(0);
  await togglePlay(1);
  await bothPlaying(false);
  const idleEnd = await cpuOver(PHASE_MS);
  log(`CPU, cores, both decks playing in Mix:               ${JSON.stringify(playingMix)}`);
  log(`CPU, cores, both decks playing, deck strip hidden:   ${JSON.stringify(playingHidden)}`);
  log(
    `CPU, cores, both decks paused in Mix (start, end):   ${JSON.stringify(idleStart)} ${JSON.stringify(idleEnd)}`,
  );

  // The program's memory net of the decks: at 5, 30 and 60 minutes, and its
  // slope from minute 5 to the end.
  const net = (s) => {
    const p = s.list.find((x) => x.name === "program");
    return p ? p.anon / 1024 - s.decks / 2 ** 20 : NaN;
  };
  const at = (m) =>
    samples.reduce((b, s) => (Math.abs(s.minute - m) < Math.abs(b.minute - m) ? s : b));
  const fromFive = samples.filter((s) => s.minute >= 5);
  for (const m of [5, 30, 60].filter((m) => m <= MINUTES)) {
    const s = at(m);
    const line = s.list
      .filter((p) => ["program", "web", "network"].includes(p.name))
      .map(
        (p) =>
          `${p.name} ${(p.rss / 1024).toFixed(0)} MB rss / ${(p.anon / 1024).toFixed(0)} MB anon`,
      )
      .join(", ");
    log(`minute ${s.minute.toFixed(1)}: ${line}; program net of decks ${net(s).toFixed(0)} MB`);
  }
  if (fromFive.length >= 2) {
    // Least-squares slope of the net memory, MB an hour.
    const xs = fromFive.map((s) => s.minute / 60);
    const ys = fromFive.map(net);
    const mx = xs.reduce((a, b) => a + b) / xs.length;
    const my = ys.reduce((a, b) => a + b) / ys.length;
    const slope =
      xs.reduce((a, x, i) => a + (x - mx) * (ys[i] - my), 0) /
      xs.reduce((a, x) => a + (x - mx) ** 2, 0);
    log(`program net of decks from minute 5: ${slope.toFixed(1)} MB/h (least squares)`);
    for (const name of ["web", "network"]) {
      const ws = fromFive.map((s) => (s.list.find((p) => p.name === name)?.anon ?? NaN) / 1024);
      const wm = ws.reduce((a, b) => a + b) / ws.length;
      const ws2 =
        xs.reduce((a, x, i) => a + (x - mx) * (ws[i] - wm), 0) /
        xs.reduce((a, x) => a + (x - mx) ** 2, 0);
      log(`${name} anon from minute 5: ${ws2.toFixed(1)} MB/h`);
    }
  }
  log(
    `page answered throughout: ${answeredAll ? "yes" : "no"}; page process deaths: ${crashes}; ` +
      `[page] lines: ${
        driver
          .log()
          .split("\n")
          .filter((l) => l.startsWith("[page] ")).length
      }`,
  );
  const other = driver
    .log()
    .split("\n")
    .filter((l) => /^\[(audio|page)\]/.test(l));
  if (other.length) log(`program lines:\n${other.join("\n")}`);
} finally {
  if (browser) await within(10000, "session delete", browser.deleteSession()).catch(() => {});
  await stop(second?.process);
  await stop(driver?.process);
  await stop(pulse?.process);
  await stop(xvfb?.process);
  await rm(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
process.exit(0);
