// The Record button against the library's open set, in the real window: a set
// left open by a program that ended without a stop is shown as recording after
// a restart and stops there, its plays kept; two windows on one library see
// and stop each other's recording. The header in both states at 1280 x 800 and
// 1024 x 700 goes to build/e2e-artifacts/recording-*.png (as it opens, and
// scrolled to the button: -end).
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { payload, track, writeWav } from "../e2e/fixtures.mjs";
import { harness, startDriver, startXvfb, stop, waitFor, within } from "./rig.mjs";
import {
  check,
  expect,
  harnessBinary,
  program,
  report,
  resizeTo,
  results,
  session,
  shoot,
  windowEnv,
} from "./suite.mjs";

const run = promisify(execFile);

const RECORD = "⏺ Record set";
const STOP = "⏹ Stop Recording";
const STARTED = "Recording started — every play (deck button or controller) is now being captured.";
const STOPPED = "Recording stopped.";
const NOT_ACTIVE = "That recording isn't active (already stopped, or doesn't exist).";
const IN_PROGRESS = "A recording is already in progress — stop it before starting a new one.";

// The library's sets as the database holds them, read by SQLite's own shell.
async function sets(dataDir) {
  const { stdout } = await run("sqlite3", [
    "-json",
    join(dataDir, "library.db"),
    `SELECT s.id, s.ended_at AS endedAt,
       (SELECT count(*) FROM recorded_set_play p
         WHERE p.recorded_set_id = s.id AND p.removed_at IS NULL AND p.manual = 0
           AND p.updated_by = 'live') AS livePlays
     FROM recorded_set s ORDER BY s.id`,
  ]);
  return stdout.trim() ? JSON.parse(stdout) : [];
}

// The program a driver started (not its decoding workers).
function programUnder(driverPid) {
  const parent = new Map();
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      parent.set(pid, stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid) => {
    for (let p = parent.get(pid); p && p !== "0"; p = parent.get(p))
      if (p === String(driverPid)) return true;
    return false;
  };
  for (const pid of parent.keys()) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (args[0] === program && args.includes("--automation") && under(pid)) return Number(pid);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// One program window under a driver of its own, on `env`'s library.
async function openWindow(env) {
  const driver = await startDriver(env);
  try {
    const browser = await session(driver.port, ["--automation"], 60000);
    return { driver, browser };
  } catch (e) {
    await stop(driver.process);
    throw new Error(`${e}; driver: ${driver.log().trim().slice(-2000)}`, { cause: e });
  }
}

async function closeWindow(w) {
  if (!w) return;
  await within(10000, "session delete", w.browser.deleteSession()).catch(() => {});
  await stop(w.driver.process);
}

const buttonState = (browser) =>
  browser.execute(() => {
    const b = document.querySelector(".topbar button[title^='Capture']");
    return { text: b.textContent, active: b.classList.contains("recording-active") };
  });

async function expectButton(browser, text, where) {
  const got = await buttonState(browser);
  expect(
    got.text === text && got.active === (text === STOP),
    `${where}: the button reads ${JSON.stringify(got.text)}, recording-active ${got.active}`,
  );
}

// The Recorded tab once the page's list of sets has been drawn with `count`
// sets: the button's state came with that same answer. `open` of them are open.
async function listed(browser, count, open) {
  await waitFor("the Recorded tab", () =>
    browser.execute(() => {
      const tab = [...document.querySelectorAll(".sb-tabs button")].find(
        (b) => b.textContent === "Recorded",
      );
      tab?.click();
      return tab?.classList.contains("active") ?? false;
    }),
  );
  const items = await waitFor(`the Recorded tab listing ${count} sets`, async () => {
    const items = await browser.execute(() =>
      [...document.querySelectorAll(".sb-tabs ~ .sb-item:not(.sb-empty)")].map(
        (i) => i.textContent,
      ),
    );
    return items.length === count && items;
  });
  const shown = items.filter((t) => t.startsWith("⏺ ")).length;
  expect(shown === open, `the Recorded tab shows ${shown} of ${count} sets open, not ${open}`);
}

async function click(browser) {
  await browser.$(".topbar button[title^='Capture']").click();
}

// The button's every outcome shows a banner: the one shown before is dismissed
// first, the next one is awaited and must be of `kind` and read `text`.
async function bannerAfter(browser, action, kind, text) {
  await browser.execute(() => document.querySelector(".banner")?.click());
  await waitFor("the banner dismissed", () =>
    browser.execute(() => !document.querySelector(".banner")),
  );
  await action();
  const got = await waitFor("a banner", () =>
    browser.execute(() => {
      const b = document.querySelector(".banner");
      return b && { kind: b.className, text: b.textContent };
    }),
  );
  expect(
    got.kind === `banner ${kind}` && got.text === `${text} (click to dismiss)`,
    `the banner is ${JSON.stringify(got)}, not ${kind} "${text}"`,
  );
}

async function shootAt(browser, name, w, h) {
  const size = await shoot(browser, name);
  expect(size.width === w && size.height === h, `${name}: ${size.width} x ${size.height}`);
}

// The header at both sizes, as it opens and with the top bar scrolled to its
// end, where the Record button sits: there it shows whole, on one line like
// its neighbours.
async function shootHeader(browser, state) {
  for (const [w, h] of [
    [1280, 800],
    [1024, 700],
  ]) {
    await resizeTo(browser, w, h);
    const frames = () =>
      browser.executeAsync((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => done())),
      );
    await browser.execute(() => (document.querySelector(".topbar").scrollLeft = 0));
    await frames();
    await shootAt(browser, `recording-${state}-${w}x${h}`, w, h);
    await browser.execute(() => {
      const bar = document.querySelector(".topbar");
      bar.scrollLeft = bar.scrollWidth;
    });
    await frames();
    const fit = await browser.execute(() => {
      const b = document.querySelector(".topbar button[title^='Capture']").getBoundingClientRect();
      const backup = [...document.querySelectorAll(".topbar > button")]
        .find((x) => x.textContent === "🛡 Backup library")
        .getBoundingClientRect();
      return { left: b.left, right: b.right, height: b.height, backup: backup.height };
    });
    expect(
      fit.left >= 0 && fit.right <= w && fit.height === fit.backup,
      `${w} x ${h}, ${state}: the button stands at ${JSON.stringify(fit)}`,
    );
    await shootAt(browser, `recording-${state}-${w}x${h}-end`, w, h);
    await browser.execute(() => (document.querySelector(".topbar").scrollLeft = 0));
  }
  await resizeTo(browser, 1280, 800);
}

async function leftOpenAcrossARestart(env, dataDir, plays) {
  let w = await openWindow(env);
  try {
    await listed(w.browser, 0, 0);
    await check("a recording starts in the window", async () => {
      await bannerAfter(w.browser, () => click(w.browser), "ok", STARTED);
      await expectButton(w.browser, STOP, "recording");
    });
    // Plays logged while the set is open, by another process on the library.
    await plays();
    await check("the program ends without a stop, its set left open with its plays", async () => {
      const pid = programUnder(w.driver.process.pid);
      expect(pid, "no program under the driver");
      process.kill(pid, "SIGKILL");
      await waitFor("the program ending", () => !existsSync(`/proc/${pid}/cmdline`) || null);
      const now = await sets(dataDir);
      expect(
        now.length === 1 && now[0].endedAt === null && now[0].livePlays === 2,
        `sets: ${JSON.stringify(now)}`,
      );
    });
  } finally {
    await closeWindow(w);
  }

  w = await openWindow(env);
  try {
    const [open] = await sets(dataDir);
    await check("started again, the window shows the open set as recording", async () => {
      await listed(w.browser, 1, 1);
      await expectButton(w.browser, STOP, "after the restart");
    });
    await check("the header shows the recording at 1280 x 800 and 1024 x 700", () =>
      shootHeader(w.browser, "stop"),
    );
    await check("Stop ends that set, the plays from before the restart still in it", async () => {
      await bannerAfter(w.browser, () => click(w.browser), "ok", STOPPED);
      await expectButton(w.browser, RECORD, "stopped");
      const now = await sets(dataDir);
      expect(
        now.length === 1 && now[0].id === open.id && now[0].endedAt !== null,
        `sets: ${JSON.stringify(now)}`,
      );
      expect(now[0].livePlays === 2, `the set holds ${now[0].livePlays} live plays`);
      await listed(w.browser, 1, 0);
    });
    await check("the header shows Record at 1280 x 800 and 1024 x 700", () =>
      shootHeader(w.browser, "record"),
    );
    await check("a new recording starts after that", async () => {
      await bannerAfter(w.browser, () => click(w.browser), "ok", STARTED);
      await expectButton(w.browser, STOP, "recording again");
      const now = await sets(dataDir);
      expect(
        now.length === 2 && now[0].endedAt !== null && now[1].endedAt === null,
        `sets: ${JSON.stringify(now)}`,
      );
      await bannerAfter(w.browser, () => click(w.browser), "ok", STOPPED);
    });
  } finally {
    await closeWindow(w);
  }
}

async function twoWindows(envA, envB, dataDir) {
  let a;
  let b;
  try {
    a = await openWindow(envA);
    b = await openWindow(envB);
    const before = (await sets(dataDir)).length;
    await check("two windows open on the library, neither recording", async () => {
      for (const w of [a, b]) {
        await listed(w.browser, before, 0);
        await expectButton(w.browser, RECORD, "at start");
      }
    });

    await check("one window records; after a refresh the other shows it as recording", async () => {
      await bannerAfter(a.browser, () => click(a.browser), "ok", STARTED);
      await expectButton(a.browser, STOP, "window A");
      await b.browser.refresh();
      await listed(b.browser, before + 1, 1);
      await expectButton(b.browser, STOP, "window B after its refresh");
    });
    await check("the other window stops it", async () => {
      await bannerAfter(b.browser, () => click(b.browser), "ok", STOPPED);
      await expectButton(b.browser, RECORD, "window B");
      const now = await sets(dataDir);
      expect(
        now.length === before + 1 && now.every((s) => s.endedAt !== null),
        `sets: ${JSON.stringify(now)}`,
      );
    });
    await check("the first window's Stop shows the refusal and clears", async () => {
      await bannerAfter(
        a.browser,
        () => click(a.browser),
        "err",
        `Recording failed: ${NOT_ACTIVE}`,
      );
      await expectButton(a.browser, RECORD, "window A");
      await listed(a.browser, before + 1, 0);
      await expectButton(a.browser, RECORD, "window A after the reload");
    });
    await check(
      "Record where the other window's set is open: the refusal, then its Stop",
      async () => {
        await bannerAfter(a.browser, () => click(a.browser), "ok", STARTED);
        await bannerAfter(
          b.browser,
          () => click(b.browser),
          "err",
          `Recording failed: ${IN_PROGRESS}`,
        );
        await listed(b.browser, before + 2, 1);
        await expectButton(b.browser, STOP, "window B");
        await bannerAfter(b.browser, () => click(b.browser), "ok", STOPPED);
        const now = await sets(dataDir);
        expect(
          now.length === before + 2 && now.every((s) => s.endedAt !== null),
          `sets: ${JSON.stringify(now)}`,
        );
      },
    );
    await check("the first window notices at its refresh", async () => {
      await expectButton(a.browser, STOP, "window A before its refresh");
      await a.browser.refresh();
      await listed(a.browser, before + 2, 0);
      await expectButton(a.browser, RECORD, "window A after its refresh");
    });
  } finally {
    await closeWindow(a);
    await closeWindow(b);
  }
}

async function main() {
  for (const binary of [program, harnessBinary]) {
    if (!existsSync(binary)) throw new Error(`${binary} is missing: build the program first`);
  }
  const tmp = await mkdtemp(join(tmpdir(), "vesko-window-"));
  let xvfb;
  try {
    xvfb = await startXvfb();
    const env = windowEnv(xvfb.display, tmp);
    const dataDir = join(env.XDG_DATA_HOME, "studio.vesko.deck");
    await mkdir(dataDir, { recursive: true, mode: 0o700 });
    const files = join(tmp, "files");
    writeWav(join(files, "rec.wav"), { seconds: 30, rate: 8000 });
    const volumes = join(tmp, "volumes.json");
    await writeFile(volumes, JSON.stringify([{ letter: "M", label: null, root: files }]));
    const location = { volumeKey: "letter:M", relPath: "rec.wav" };
    const song = track(1, { title: "Kept Through A Restart", durationMs: 30000, location });
    await harness(harnessBinary, dataDir, [
      { cmd: "import_collection", args: { payload: payload([song], [], "recording.xml") } },
    ]);
    const [{ rows }] = await harness(harnessBinary, dataDir, [
      { cmd: "search_tracks", args: { query: "" } },
    ]);
    // Two starts of deck A, each logged into the open set.
    const plays = () =>
      harness(
        harnessBinary,
        dataDir,
        [
          { cmd: "load_track", args: { deck: 0, trackId: rows[0].id } },
          { cmd: "play_deck", args: { deck: 0 } },
          { cmd: "pause_deck", args: { deck: 0 } },
          { cmd: "play_deck", args: { deck: 0 } },
        ],
        ["--volumes", volumes, "--null-audio"],
      );
    await leftOpenAcrossARestart(env, dataDir, plays);
    // Two windows on a library of their own; each keeps its web view's data apart.
    const envA = { ...env, XDG_DATA_HOME: join(tmp, "data-two") };
    const envB = { ...envA, XDG_CACHE_HOME: join(tmp, "cache-b") };
    const shared = join(envA.XDG_DATA_HOME, "studio.vesko.deck");
    await mkdir(shared, { recursive: true, mode: 0o700 });
    await harness(harnessBinary, shared, [{ cmd: "library_stats" }]);
    await twoWindows(envA, envB, shared);
  } finally {
    await stop(xvfb?.process);
    // WebKit's helper processes may still be writing their caches as they go.
    await rm(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

await main().catch((e) =>
  results.push({ name: "the recording window suite", status: "failed", note: String(e) }),
);
report("recording.window");
