// The file choosers of the real window: Import and Export open GTK choosers
// titled after their buttons, and closing one unanswered changes nothing.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { onDriveQ, payload as makePayload, track } from "../e2e/fixtures.mjs";
import { sleep, waitFor, windowsTitled } from "./rig.mjs";
import { check, expect, inWindow, report } from "./suite.mjs";

const run = promisify(execFile);

const payload = makePayload(
  [
    track(1, {
      title: "Chooser Track",
      durationMs: 200000,
      key: "8A",
      ...onDriveQ("Music/chooser.mp3"),
    }),
  ],
  [],
  "choosers.xml",
);

async function choosers(browser, { xvfb }) {
  const env = { ...process.env, DISPLAY: xvfb.display };
  const xdo = (...args) => run("xdotool", args, { env });
  await browser.$(".statusbar b").waitForExist();
  await browser.waitUntil(async () => (await browser.$(".statusbar b").getText()) === "1", {
    timeoutMsg: "the library never counted 1 track",
  });

  for (const [button, title] of [
    ["⇪ Import rekordbox XML", "Import rekordbox XML"],
    ["⇩ Export rekordbox XML", "Export rekordbox XML"],
  ]) {
    await check(`${button} opens a chooser titled "${title}"`, async () => {
      await browser.execute(
        (label) =>
          [...document.querySelectorAll(".topbar button")]
            .find((b) => b.textContent === label)
            .click(),
        button,
      );
      const [id] = await waitFor(`a chooser titled "${title}"`, async () => {
        const ids = await windowsTitled(xvfb.display, title);
        return ids.length ? ids : null;
      });
      // Escape until it is gone: the chooser may still be setting itself up.
      await waitFor("the chooser closing", async () => {
        if ((await windowsTitled(xvfb.display, title)).length === 0) return true;
        await xdo("windowfocus", "--sync", id).catch(() => {});
        await xdo("key", "Escape").catch(() => {});
        await sleep(200);
        return false;
      });
      expect((await browser.$$(".banner")).length === 0, "a closed chooser showed a banner");
    });
  }
}

await inWindow(
  "the choosers window suite",
  [{ cmd: "import_collection", args: { payload } }],
  choosers,
);
report("choosers.window");
