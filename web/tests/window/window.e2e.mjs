// End to end in the real window: build/vesko-studio under a private Xvfb with a
// fresh data directory, driven through WebKitWebDriver. The library is prepared
// by the test harness before the program starts. Journeys: the page mounts and
// the status bar counts the library; a mode switch; a search narrowing the
// table. Also: started without --automation, no driver session attaches and no
// inspector port opens. Keeps build/e2e-artifacts/window.png.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { onDriveQ, payload, track } from "../e2e/fixtures.mjs";
import {
  freePort,
  harness,
  listening,
  sleep,
  startDriver,
  startXvfb,
  stop,
  waitFor,
  windowsTitled,
  within,
} from "./rig.mjs";
import {
  artifacts,
  check,
  expect,
  harnessBinary,
  normalised,
  pngSize,
  program,
  report,
  results,
  session,
  title,
  windowEnv,
} from "./suite.mjs";

// The prepared library: enough tracks that the count needs digit grouping, a
// share of them with a cue, every file on a drive that isn't there, and a few
// titles a search can single out.
const TRACKS = 1234;
const WITH_CUES = 411;
const SEARCH = "Sunrise";
const MATCHING = ["Sunrise Avenue", "Sunrise Boulevard", "Sunrise Crescent"];

function collection() {
  const tracks = [];
  for (let i = 1; i <= TRACKS; i++) {
    tracks.push(
      track(i, {
        title: i <= MATCHING.length ? MATCHING[i - 1] : `Track ${String(i).padStart(4, "0")}`,
        artist: `Artist ${i % 37}`,
        durationMs: 180000 + i * 1000,
        bpm: 120 + (i % 10),
        ...onDriveQ(`Music/track-${i}.mp3`),
        cues: i <= WITH_CUES ? [{ kind: "memory", positionMs: 1000.0 }] : [],
      }),
    );
  }
  return payload(tracks, [], "window-e2e.xml");
}

const EXPECTED_STATS = {
  total: TRACKS,
  prepped: WITH_CUES,
  unprepped: TRACKS - WITH_CUES,
  missing_files: TRACKS,
  pending_hash: TRACKS,
  duplicate_tracks: 0,
  unplayed: 0,
};

async function journeys(browser) {
  await check("the page mounts and the status bar counts the prepared library", async () => {
    const [pageTitle, url] = [await browser.getTitle(), await browser.getUrl()];
    expect(pageTitle === title, `the page's title is ${JSON.stringify(pageTitle)}`);
    expect(url.startsWith("vesko://localhost/"), `the view shows ${url}`);
    const first = await browser.$(".statusbar b");
    await first.waitForExist({ timeoutMsg: "no .statusbar b in the window" });
    // The grouping of the locale the window's page formats numbers in.
    const locale = await browser.execute("return new Intl.NumberFormat().resolvedOptions().locale");
    const grouped = new Intl.NumberFormat(locale).format(TRACKS);
    expect(grouped !== String(TRACKS), `the window's locale ${locale} groups no digits`);
    await browser.waitUntil(async () => (await first.getText()) === grouped, {
      timeoutMsg: `the library size never showed ${grouped}`,
    });
    const text = normalised(await browser.$(".statusbar").getText());
    const percent = Math.round((WITH_CUES / TRACKS) * 100);
    for (const part of [
      `${grouped} tracks`,
      `${percent}% prepped`,
      `⚠ ${TRACKS - WITH_CUES} unprepped`,
      `⛔ ${TRACKS} missing files`,
      `◷ ${TRACKS} awaiting scan`,
    ]) {
      expect(text.includes(part), `status bar lacks "${part}": ${JSON.stringify(text)}`);
    }
    for (const absent of ["duplicates", "never played"]) {
      expect(!text.includes(absent), `status bar shows "${absent}" at 0: ${JSON.stringify(text)}`);
    }
  });

  await check("a mode switch moves the active mode", async () => {
    const labels = await browser.$$(".mode-bar button").map((b) => b.getText());
    expect(
      JSON.stringify(labels) === JSON.stringify(["Select", "Create", "Mix", "Publish", "Live"]),
      `mode bar shows ${JSON.stringify(labels)}`,
    );
    const active = async () => browser.$$(".mode-bar button.active").map((b) => b.getText());
    expect(JSON.stringify(await active()) === '["Select"]', `start: ${await active()}`);
    for (const mode of ["Publish", "Select"]) {
      const buttons = await browser.$$(".mode-bar button");
      const labels = await buttons.map((b) => b.getText());
      await buttons[labels.indexOf(mode)].click();
      await browser.waitUntil(async () => JSON.stringify(await active()) === `["${mode}"]`, {
        timeoutMsg: `after clicking ${mode} the active mode is ${JSON.stringify(await active())}`,
      });
    }
  });

  await check("a search narrows the track table", async () => {
    // Read in one step inside the page: the rows change under a search.
    const titles = () =>
      browser.execute(() =>
        [...document.querySelectorAll(".table-scroll table tbody tr")].map(
          (row) => row.cells[1]?.textContent ?? "",
        ),
      );
    await browser.waitUntil(async () => (await titles()).length > MATCHING.length, {
      timeoutMsg: "the table never listed the library",
    });
    await browser.$(".search-wrap input").setValue(SEARCH);
    await browser.waitUntil(
      async () => JSON.stringify((await titles()).sort()) === JSON.stringify(MATCHING),
      {
        timeoutMsg: `searching "${SEARCH}" left ${JSON.stringify(await titles())}`,
      },
    );
  });

  // Element screenshots come back black in this WebKit: keep the whole view.
  await check("the window's screenshot is the full 1280 x 800 view", async () => {
    const png = Buffer.from(await browser.takeScreenshot(), "base64");
    await mkdir(artifacts, { recursive: true });
    await writeFile(join(artifacts, "window.png"), png);
    const { width, height } = pngSize(png);
    expect(width === 1280 && height === 800, `screenshot is ${width} x ${height}`);
  });
}

async function main() {
  for (const binary of [program, harnessBinary]) {
    if (!existsSync(binary)) throw new Error(`${binary} is missing: build the program first`);
  }
  await rm(join(artifacts, "window.png"), { force: true });
  const tmp = await mkdtemp(join(tmpdir(), "vesko-window-"));
  let xvfb;
  let driver;
  try {
    xvfb = await startXvfb();
    const env = windowEnv(xvfb.display, tmp);

    const dataDir = join(env.XDG_DATA_HOME, "studio.vesko.deck");
    await mkdir(dataDir, { recursive: true, mode: 0o700 });
    const [, stats] = await harness(harnessBinary, dataDir, [
      { cmd: "import_collection", args: { payload: collection() } },
      { cmd: "library_stats" },
    ]);
    expect(
      JSON.stringify(stats) === JSON.stringify(EXPECTED_STATS),
      `prepared library: ${JSON.stringify(stats)}`,
    );

    driver = await startDriver(env);
    let browser;
    try {
      browser = await session(driver.port, ["--automation"], 60000);
      await journeys(browser);
    } catch (e) {
      const note = `${e}; driver: ${driver.log().trim().slice(-2000)}`;
      results.push({ name: "a session on the program", status: "failed", note });
    } finally {
      if (browser) await within(10000, "session delete", browser.deleteSession()).catch(() => {});
    }

    await check("ending the session closes the window", async () => {
      await waitFor(
        "the window closing",
        async () => (await windowsTitled(xvfb.display, title)).length === 0,
      );
    });

    await check("without --automation no driver session attaches", async () => {
      const attempt = session(driver.port, [], 8000);
      const outcome = await attempt.then(
        async (b) => {
          await within(10000, "session delete", b.deleteSession()).catch(() => {});
          return "attached";
        },
        () => "refused",
      );
      // Not vacuous: the driver did start the program, and its window is up.
      await waitFor(
        "the window of the program the driver started",
        async () => (await windowsTitled(xvfb.display, title)).length === 1,
      );
      expect(outcome === "refused", "a session attached to a program started normally");
    });
    await stop(driver.process);
    driver = undefined;

    await check(
      "started normally, the inspector server named in the environment stays shut",
      async () => {
        const port = await freePort();
        const child = spawn(program, [], {
          env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
          stdio: "ignore",
        });
        try {
          await waitFor("the window", async () => {
            expect(child.exitCode === null, `the program exited with ${child.exitCode}`);
            return (await windowsTitled(xvfb.display, title)).length === 1;
          });
          await sleep(1000);
          expect(!(await listening(port)), `something listens on 127.0.0.1:${port}`);
        } finally {
          await stop(child);
        }
      },
    );
  } finally {
    await stop(driver?.process);
    await stop(xvfb?.process);
    // WebKit's helper processes may still be writing their caches as they go.
    await rm(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

await main().catch((e) =>
  results.push({ name: "the window suite", status: "failed", note: String(e) }),
);
report("e2e:window");
