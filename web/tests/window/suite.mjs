// What every window suite shares: its checks and their report, a driver session
// on the real program, and a window opened on a library the harness prepared.
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { remote } from "webdriverio";
import { harness, startDriver, startXvfb, stop, within } from "./rig.mjs";

export const root = fileURLToPath(new URL("../../../", import.meta.url));
export const program = join(root, "build/vesko-studio");
export const harnessBinary = join(root, "build/vesko-harness");
export const artifacts = join(root, "build/e2e-artifacts");
export const title = "Vesko // Studio";

export const results = [];
export async function check(name, body) {
  try {
    const skipped = await body();
    results.push({ name, status: skipped ? "skipped" : "passed", note: skipped });
  } catch (e) {
    results.push({ name, status: "failed", note: e instanceof Error ? e.message : String(e) });
  }
}

export function expect(cond, message) {
  if (!cond) throw new Error(message);
}

export const normalised = (text) => text.replace(/\s+/g, " ").trim();

// WebDriver's mouse: a pointer action list, a move to a viewport point, and a
// left click there, as the user gives it.
export const pointer = (actions) => [
  { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions },
];
export const moveTo = (x, y) => ({ type: "pointerMove", duration: 0, origin: "viewport", x, y });
export const clickAt = (browser, x, y) =>
  browser.performActions(
    pointer([moveTo(x, y), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }]),
  );

// A click on the first element of `selector` whose text is `text`.
export async function clickButton(browser, selector, text) {
  const buttons = await browser.$$(selector);
  for (const b of buttons) {
    if ((await b.getText()).trim() === text) return b.click();
  }
  throw new Error(`no ${selector} reading ${text}`);
}

// Mix opens the newest plan only if the page lists it by then: the Plans tab
// is opened first and the plan waited for there, as a DJ would see it.
export async function mixWithPlanListed(browser) {
  await browser.$(".app").waitForExist();
  await clickButton(browser, ".sb-tabs button", "Plans");
  await browser.$(".sb-item .sb-delete").waitForExist();
  await clickButton(browser, ".mode-bar button", "Mix");
}

// Width and height from a PNG's header.
export function pngSize(png) {
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

// Sets the view (not the window around it) to width x height, and waits for
// the new size to be painted.
export async function resizeTo(browser, width, height) {
  await browser.setWindowSize(width, height);
  await browser.waitUntil(
    async () => {
      const [w, h] = await browser.execute(() => [window.innerWidth, window.innerHeight]);
      if (w === width && h === height) return true;
      // Whatever the window adds around the view.
      const outer = await browser.getWindowSize();
      await browser.setWindowSize(outer.width + width - w, outer.height + height - h);
      return false;
    },
    { timeoutMsg: `the view never became ${width} x ${height}` },
  );
  // Two frames, so the layout of the new size is painted.
  await browser.executeAsync((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done())),
  );
}

// The window's screenshot as build/e2e-artifacts/<name>.png; answers its size.
export async function shoot(browser, name) {
  const png = Buffer.from(await browser.takeScreenshot(), "base64");
  await mkdir(artifacts, { recursive: true });
  await writeFile(join(artifacts, `${name}.png`), png);
  return pngSize(png);
}

// A session on the driver: with `options`, the program it starts; without, the
// program a driver started with a target drives. Creation is bounded, since a
// program that doesn't allow automation leaves it hanging.
function connect(port, ms, what, options) {
  return within(
    ms,
    what,
    remote({
      hostname: "127.0.0.1",
      port,
      path: "/",
      logLevel: "silent",
      connectionRetryCount: 0,
      connectionRetryTimeout: ms,
      // Waits in the window end at the state they wait for or at an error, not
      // at a clock: this is the longest a timer can be set to.
      waitforTimeout: 2 ** 31 - 1,
      capabilities: {
        "wdio:enforceWebDriverClassic": true,
        ...(options ? { "webkitgtk:browserOptions": options } : {}),
      },
    }),
  );
}

export function session(port, args, ms, binary = program) {
  return connect(port, ms, "session creation", { binary, args });
}

export function attach(port, ms) {
  return connect(port, ms, "session attach");
}

// The environment of a program under a private Xvfb with its own data and
// cache folders below `tmp`.
export function windowEnv(display, tmp) {
  const env = { ...process.env, DISPLAY: display };
  env.XDG_DATA_HOME = join(tmp, "data");
  env.XDG_CACHE_HOME = join(tmp, "cache");
  // Both make this WebKit's screenshots hang.
  delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  delete env.WEBKIT_INSPECTOR_SERVER;
  // The page formats numbers in the view's locale. In the C locale these
  // machines run in, that is en-US's POSIX form, which groups no digits; a
  // named locale gives one that does.
  delete env.LC_ALL;
  delete env.LC_NUMERIC;
  env.LANG = "en_US.UTF-8";
  return env;
}

// Runs `body(browser, ctx)` in the real window on a library the harness
// prepared with `calls` (whose answers are `ctx.prepared`), or that
// `calls(dataDir)` prepared itself (its result is `ctx.prepared`). Everything started
// here is stopped again, whatever `body` does; a failure to get that far is
// reported as a failed check named `name`. `around(env, tmp)`, when given, may
// add to the program's environment and answer {binary} to start in its place
// and {stop} to call at the end.
export async function inWindow(name, calls, body, around) {
  for (const binary of [program, harnessBinary]) {
    if (!existsSync(binary)) throw new Error(`${binary} is missing: build the program first`);
  }
  const tmp = await mkdtemp(join(tmpdir(), "vesko-window-"));
  let xvfb;
  let driver;
  let browser;
  let extra = {};
  try {
    xvfb = await startXvfb();
    const env = windowEnv(xvfb.display, tmp);
    if (around) extra = (await around(env, tmp)) ?? {};
    const dataDir = join(env.XDG_DATA_HOME, "studio.vesko.deck");
    await mkdir(dataDir, { recursive: true, mode: 0o700 });
    const prepared =
      typeof calls === "function"
        ? await calls(dataDir)
        : calls.length
          ? await harness(harnessBinary, dataDir, calls)
          : [];
    driver = await startDriver(env);
    try {
      browser = await session(driver.port, ["--automation"], 60000, extra.binary ?? program);
    } catch (e) {
      throw new Error(`${e}; driver: ${driver.log().trim().slice(-2000)}`, { cause: e });
    }
    await body(browser, { env, xvfb, driver, dataDir, tmp, prepared });
  } catch (e) {
    results.push({ name, status: "failed", note: e instanceof Error ? e.message : String(e) });
  } finally {
    if (browser) await within(10000, "session delete", browser.deleteSession()).catch(() => {});
    await stop(driver?.process);
    await extra.stop?.();
    await stop(xvfb?.process);
    // WebKit's helper processes may still be writing their caches as they go.
    await rm(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

// Prints each check and the closing count; ends the process, since requests
// of a session given up on may still be open.
export function report(suite) {
  for (const r of results) {
    console.log(
      `${r.status === "passed" ? "ok" : r.status}: ${r.name}${r.note ? ` (${r.note})` : ""}`,
    );
  }
  const failed = results.filter((r) => r.status === "failed").length;
  const passed = results.filter((r) => r.status === "passed").length;
  console.log(
    `${suite}: ${passed} passed, ${failed} failed, ${results.length - passed - failed} skipped`,
  );
  process.exit(failed ? 1 : 0);
}
