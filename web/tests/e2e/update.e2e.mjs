// The update flow, with the updater and the restart answered by the test.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

// The host the page was built with: the build's environment, else the shared default.
const updateHost =
  process.env.VESKO_UPDATE_HOST ||
  readFileSync(new URL("../../../src/embed/default-update-host", import.meta.url), "utf8").trim();

before(startRig);
after(stopRig);

const HOUR = 3_600_000;
const NOTES = "Faster scans.\nFixed the crossfader.";
const offer = (rid, version = "0.5.0") => ({
  rid,
  available: true,
  currentVersion: "0.4.0",
  version,
  date: "2026-12-01T10:00:00Z",
  body: NOTES,
  rawJson: {},
});

// One page on its own harness; `beforeLoad` queues the answers of the mount check.
async function withPage(options, body) {
  const h = new Harness({ audio: false });
  const s = await openPage(h, options);
  try {
    await body(s);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
    await h.close();
  }
}

const offered = (answer) => ({
  beforeLoad: (s) => s.answerPlugin("plugin:updater|check", answer),
});

// Pushes an updater event the way the native side does.
const push = (s, rid, e) =>
  s.page.evaluate((m) => window.__veskoUpdaterEvent(m), { rid, data: {}, ...e });

// The page's timers are on the paused clock; this waits for the answers already
// given to reach the page and be drawn.
const settle = (s) => s.settled();

const sub = (s) => s.page.locator(".update-toast-sub").innerText();
const waitForSub = (s, text) =>
  s.page.waitForFunction(
    (t) => document.querySelector(".update-toast-sub")?.textContent === t,
    text,
  );

describe("update check", () => {
  it("shows neither badge nor toast when no newer version is offered, at mount or an hour later", async () => {
    await withPage(
      {
        clock: true,
        beforeLoad: (s) => {
          s.answerPlugin("plugin:updater|check", { ok: null });
          s.answerPlugin("plugin:updater|check", { ok: null });
        },
      },
      async (s) => {
        await s.waitForCalls((c) => c.some((x) => x.cmd === "plugin:updater|check"));
        assert.deepEqual(s.callsOf("plugin:updater|check")[0].args, {});
        await s.page.clock.fastForward(HOUR);
        await s.waitForCalls((c) => c.filter((x) => x.cmd === "plugin:updater|check").length === 2);
        await settle(s);
        assert.equal(await s.page.locator(".update-badge").count(), 0);
        assert.equal(await s.page.locator(".update-toast").count(), 0);
      },
    );
  });

  it("keeps an offer through a failing and an empty check, replaces it with the next, and releases the old one", async () => {
    await withPage(
      {
        clock: true,
        beforeLoad: (s) => {
          s.answerPlugin("plugin:updater|check", { ok: offer(1) });
          s.answerPlugin("plugin:updater|check", { err: "could not resolve host" });
          s.answerPlugin("plugin:updater|check", { ok: null });
          s.answerPlugin("plugin:updater|check", { ok: offer(2, "0.6.0") });
          s.answerPlugin("plugin:resources|close", { ok: null });
        },
      },
      async (s) => {
        const title = s.page.locator(".update-toast-title");
        await title.waitFor();
        assert.equal(await title.innerText(), "Version 0.5.0 is available");
        await s.page.getByRole("button", { name: "Later" }).click();
        for (let n = 2; n <= 3; n++) {
          await s.page.clock.fastForward(HOUR);
          await s.waitForCalls(
            (c) => c.filter((x) => x.cmd === "plugin:updater|check").length === n,
          );
        }
        await settle(s);
        assert.equal(await s.page.locator(".banner").count(), 0, "a failing check is silent");
        const badge = s.page.locator(".update-badge");
        assert.equal(
          await badge.getAttribute("title"),
          "Version 0.5.0 is available — you have 0.4.0",
        );
        await s.page.clock.fastForward(HOUR);
        await s.page.waitForFunction(() =>
          document.querySelector(".update-badge")?.title.startsWith("Version 0.6.0"),
        );
        // A new offer does not bring the hidden toast back by itself.
        assert.equal(await s.page.locator(".update-toast").count(), 0);
        await s.waitForCalls((c) => c.some((x) => x.cmd === "plugin:resources|close"));
        assert.deepEqual(s.callsOf("plugin:resources|close")[0].args, { rid: 1 });
        await badge.click();
        assert.equal(await title.innerText(), "Version 0.6.0 is available");
      },
    );
  });
});

describe("update toast", () => {
  it('"Later" hides the toast and keeps the badge; the badge brings it back as it was', async () => {
    await withPage(offered({ ok: offer(1) }), async (s) => {
      const toast = s.page.locator(".update-toast");
      await toast.waitFor();
      const before = await toast.innerText();
      assert.equal(
        await sub(s),
        "You're on 0.4.0. Updating takes a few seconds and restarts the app.",
      );
      assert.equal(await s.page.locator(".update-toast-notes").innerText(), NOTES);
      const notes = await s.page
        .locator(".update-toast-notes")
        .evaluate((e) => [
          window.getComputedStyle(e).whiteSpace,
          window.getComputedStyle(e).maxHeight,
          window.getComputedStyle(e).overflowY,
        ]);
      assert.deepEqual(notes, ["pre-wrap", "52px", "auto"]);
      await s.page.getByRole("button", { name: "Later" }).click();
      assert.equal(await toast.count(), 0);
      const badge = s.page.locator(".update-badge");
      assert.equal(await badge.innerText(), "⬆ Update available");
      await badge.click();
      assert.equal(await toast.innerText(), before);
      assert.equal(await badge.count(), 1);
    });
  });

  it("shows 25, 50 and 75 % of a 10,000,000-byte package, then installs and restarts", async () => {
    await withPage(offered({ ok: offer(4) }), async (s) => {
      const seen = [];
      const fill = () => s.page.locator(".update-progress-fill").evaluate((e) => e.style.width);
      s.answerPlugin("plugin:updater|download_and_install", async (args) => {
        assert.deepEqual(args, { rid: 4 });
        await push(s, 4, { event: "Started", data: { contentLength: 10_000_000 } });
        await waitForSub(s, "You're on 0.4.0. Downloading… 0%");
        seen.push([
          await sub(s),
          await fill(),
          await s.page.locator(".update-toast-notes").count(),
        ]);
        for (const p of [25, 50, 75, 100]) {
          await push(s, 4, { event: "Progress", data: { chunkLength: 2_500_000 } });
          const line =
            p < 100 ? `You're on 0.4.0. Downloading… ${p}%` : "You're on 0.4.0. Installing…";
          await waitForSub(s, line);
          seen.push([await sub(s), await fill()]);
        }
        await push(s, 4, { event: "Finished" });
        seen.push([await sub(s), await fill()]);
        return { ok: null };
      });
      s.answerPlugin("plugin:process|restart", { ok: null });
      await s.page.getByRole("button", { name: "Update now" }).click();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "plugin:process|restart"));
      assert.deepEqual(seen, [
        ["You're on 0.4.0. Downloading… 0%", "0%", 0],
        ["You're on 0.4.0. Downloading… 25%", "25%"],
        ["You're on 0.4.0. Downloading… 50%", "50%"],
        ["You're on 0.4.0. Downloading… 75%", "75%"],
        ["You're on 0.4.0. Installing…", "100%"],
        ["You're on 0.4.0. Installing…", "100%"],
      ]);
      const bar = await s.page
        .locator(".update-progress")
        .evaluate((e) => [e.getBoundingClientRect().width, e.getBoundingClientRect().height]);
      assert.deepEqual(bar, [180, 6]);
      assert.equal(await s.page.getByRole("button", { name: "Update now" }).count(), 0);
      const restart = s.callsOf("plugin:process|restart");
      const install = s.callsOf("plugin:updater|download_and_install");
      assert.equal(restart.length, 1);
      assert.ok(restart[0].at >= install[0].at);
    });
  });

  it("shows a download of unknown size without a percentage", async () => {
    await withPage(offered({ ok: offer(5) }), async (s) => {
      let release;
      const gate = new Promise((r) => (release = r));
      s.answerPlugin("plugin:updater|download_and_install", async () => {
        await push(s, 5, { event: "Started" });
        await push(s, 5, { event: "Progress", data: { chunkLength: 1000 } });
        await gate;
        return { ok: null };
      });
      s.answerPlugin("plugin:process|restart", { ok: null });
      await s.page.getByRole("button", { name: "Update now" }).click();
      await waitForSub(s, "You're on 0.4.0. Downloading…");
      release();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "plugin:process|restart"));
    });
  });

  it("a failed update brings back the offer with the failure banner", async () => {
    await withPage(offered({ ok: offer(6) }), async (s) => {
      s.answerPlugin("plugin:updater|download_and_install", async () => {
        await push(s, 6, { event: "Started", data: { contentLength: 100 } });
        await push(s, 6, { event: "Progress", data: { chunkLength: 50 } });
        await waitForSub(s, "You're on 0.4.0. Downloading… 50%");
        return { err: "the update package does not match its signature" };
      });
      await s.page.getByRole("button", { name: "Update now" }).click();
      const banner = s.page.locator(".banner.err");
      await banner.waitFor();
      assert.ok(
        (await banner.innerText()).startsWith(
          "Update failed: the update package does not match its signature. " +
            `You can still download it manually from ${updateHost}/downloads.`,
        ),
        await banner.innerText(),
      );
      assert.equal(
        await sub(s),
        "You're on 0.4.0. Updating takes a few seconds and restarts the app.",
      );
      assert.equal(await s.page.locator(".update-toast-notes").innerText(), NOTES);
      assert.equal(await s.page.getByRole("button", { name: "Update now" }).count(), 1);
      assert.equal(await s.page.getByRole("button", { name: "Later" }).count(), 1);
      assert.equal(s.callsOf("plugin:process|restart").length, 0);
    });
  });
});
