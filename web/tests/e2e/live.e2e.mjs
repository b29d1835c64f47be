// Publish (the native check of the stored plan and the save targets) and Live
// (the running order beside the decks), through the real native side.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { importTracks, track, writeWav } from "./fixtures.mjs";
import { Harness, openPage, openWhenListed, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const OPEN = "plugin:dialog|open";
const PLAN_ROW = ".sb-item:has(.sb-delete)";

// Tracks 1..3 scanned from real files (1 and 2 at 124 BPM in A minor, 3 at
// 90 BPM in F#, a tier-3 step from either); track 4 has no file and waits for
// a scan.
async function library() {
  const h = new Harness();
  const at = (rel, freq) => {
    writeWav(h.path(rel), { seconds: 20, freq });
    return { location: { volumeKey: "letter:M", relPath: rel }, durationMs: 60000 };
  };
  await importTracks(h, [
    track(1, at("one.wav", 220)),
    track(2, at("two.wav", 330)),
    track(3, { ...at("three.wav", 440), bpm: 90, key: "F#" }),
    track(4, { durationMs: 60000 }),
  ]);
  await h.call("scan_library");
  const rows = (await h.call("search_tracks", { query: "" })).rows;
  const ids = Object.fromEntries(rows.map((r) => [Number(r.title.slice(-1)), r.id]));
  return { h, ids };
}

// A stored plan of [track number, deck, start ms] items; answers its id.
async function storedPlan(h, ids, name, items) {
  const planId = await h.call("create_set_plan", { name });
  await h.call("save_set_plan_items", {
    planId,
    items: items.map(([n, deck, startMs]) => ({
      trackId: ids[n],
      deck,
      startMs,
      gainDb: 0,
      eqLowDb: 0,
      eqMidDb: 0,
      eqHighDb: 0,
    })),
  });
  return planId;
}

const mode = (s, name) => s.page.getByRole("button", { name, exact: true }).click();
const target = (s, name) => s.page.locator(".publish-target", { hasText: name }).locator("button");
const issues = (s) => s.page.locator(".validate-issue");

describe("Publish", () => {
  it("a same-deck overlap blocks both working targets; a warning alone does not", async () => {
    const { h, ids } = await library();
    await storedPlan(h, ids, "Warm", [
      [1, 0, 0],
      [3, 1, 50000],
    ]);
    // Most recently updated: opened on entering Publish.
    await storedPlan(h, ids, "Clash", [
      [1, 0, 0],
      [2, 0, 30000],
    ]);
    const s = await openWhenListed(h);
    try {
      await mode(s, "Publish");
      await s.page.waitForSelector(".validate-issue");
      assert.equal(await s.page.locator(".validate-header .validate-sub").innerText(), '"Clash"');
      assert.equal(await issues(s).count(), 1);
      assert.equal(await issues(s).getAttribute("class"), "validate-issue error");
      assert.equal(
        await issues(s).innerText(),
        '⛔\n"Track 00001" and "Track 00002" overlap on the same deck — not something one deck can play',
      );
      assert.match(await s.page.locator(".publish-blocked").innerText(), /^⛔ Fix the errors/);
      assert.equal(await target(s, "To a drive").isDisabled(), true);
      assert.equal(await target(s, "As rekordbox XML").isDisabled(), true);
      assert.equal(await target(s, "To the cloud").isDisabled(), true);
      assert.equal(await target(s, "Share to Vesko").isDisabled(), true);
      await s.screenshot("publish-blocked");

      await s.page.locator(PLAN_ROW, { hasText: "Warm" }).click();
      await s.page.waitForSelector(".validate-issue.warning");
      assert.equal(await issues(s).count(), 1);
      assert.equal(
        await issues(s).innerText(),
        '⚠\n"Track 00001" -> "Track 00003" — no harmonic or tempo basis for a smooth transition',
      );
      assert.equal(await s.page.locator(".publish-blocked").count(), 0);
      assert.equal(await target(s, "To a drive").isEnabled(), true);
      assert.equal(await target(s, "As rekordbox XML").isEnabled(), true);
      assert.match(await s.page.locator(".validate-note").innerText(), /^Errors are things/);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("reports a track awaiting a scan, and a clean plan with its count", async () => {
    const { h, ids } = await library();
    await storedPlan(h, ids, "Clean", [[1, 0, 0]]);
    await storedPlan(h, ids, "Unscanned", [
      [1, 0, 0],
      [4, 1, 30000],
    ]);
    const s = await openWhenListed(h);
    try {
      await mode(s, "Publish");
      await s.page.waitForSelector(".validate-issue");
      assert.deepEqual(await issues(s).allInnerTexts(), ['⛔\n"Track 00004" — not yet scanned']);
      await s.page.locator(PLAN_ROW, { hasText: "Clean" }).click();
      await s.page.waitForSelector(".validate-clean");
      assert.equal(
        await s.page.locator(".validate-clean").innerText(),
        "✓\nNothing to flag.\nAll 1 track resolve on disk, no deck is asked to play two things at once, and every transition has some harmonic or tempo basis. This is a check, not a promise — it can't hear the room.",
      );
      await s.screenshot("publish-clean");
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("drops a slow answer for the plan left behind, and checks again on coming back", async () => {
    const { h, ids } = await library();
    const warm = await storedPlan(h, ids, "Warm", [
      [1, 0, 0],
      [3, 1, 50000],
    ]);
    await storedPlan(h, ids, "Clash", [
      [1, 0, 0],
      [2, 0, 30000],
    ]);
    let releaseWarm;
    const warmHeld = new Promise((r) => (releaseWarm = r));
    const s = await openWhenListed(h);
    try {
      s.override("validate_set_plan", async (args) => {
        const reply = await h.send("validate_set_plan", args);
        if (args.planId === warm) await warmHeld;
        return JSON.parse(reply);
      });
      // Enter Publish on Clash, open Warm (held back), then Clash again.
      await mode(s, "Publish");
      await s.page.waitForSelector(".validate-issue.error");
      await s.page.locator(PLAN_ROW, { hasText: "Warm" }).click();
      await s.waitForCalls((c) => c.filter((x) => x.cmd === "validate_set_plan").length === 2);
      // The previous result stays until the new answer.
      assert.equal(await issues(s).getAttribute("class"), "validate-issue error");
      await s.page.locator(PLAN_ROW, { hasText: "Clash" }).click();
      await s.waitForCalls((c) => c.filter((x) => x.cmd === "validate_set_plan").length === 3);
      await s.page.waitForFunction(
        () => document.querySelector(".validate-header .validate-sub")?.textContent === '"Clash"',
      );
      releaseWarm();
      await s.settled();
      assert.equal(await issues(s).count(), 1);
      assert.equal(await issues(s).getAttribute("class"), "validate-issue error");

      // Leaving clears the check; coming back sends it again.
      await mode(s, "Mix");
      await mode(s, "Publish");
      await s.waitForCalls((c) => c.filter((x) => x.cmd === "validate_set_plan").length === 4);
      await s.page.waitForSelector(".validate-issue.error");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it('"Save & verify" runs the backup flow with its banner; no plan shows the empty state', async () => {
    const { h, ids } = await library();
    const s0 = await openPage(h);
    try {
      await mode(s0, "Publish");
      assert.equal(
        await s0.page.locator(".validate-header .validate-sub").innerText(),
        "No set plan open",
      );
      assert.equal(
        await s0.page.locator(".validate-view .empty").innerText(),
        "Open a set plan from the Plans list to publish it.",
      );
      assert.equal(await s0.page.getByRole("button", { name: "⟳ Re-check" }).isDisabled(), true);
      assert.equal(s0.callsOf("validate_set_plan").length, 0);
    } finally {
      await s0.close();
    }
    await storedPlan(h, ids, "Warm", [
      [1, 0, 0],
      [3, 1, 50000],
    ]);
    const dir = h.path("usb");
    mkdirSync(dir);
    const s = await openWhenListed(h);
    try {
      await mode(s, "Publish");
      await s.page.waitForSelector(".validate-issue.warning");
      s.answerPlugin(OPEN, { ok: dir });
      s.answerPlugin(OPEN, { ok: null });
      await target(s, "To a drive").click();
      await s.page.waitForSelector(".banner.ok");
      assert.match(await s.page.locator(".banner").innerText(), /^Backed up .* 1\/1 location/);
      assert.equal(s.callsOf("backup_library").length, 1);
      // Re-check sends the check again and keeps the result.
      await s.page.getByRole("button", { name: "⟳ Re-check" }).click();
      await s.waitForCalls((c) => c.filter((x) => x.cmd === "validate_set_plan").length === 2);
      await s.page.waitForSelector(".validate-issue.warning");
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("Live", () => {
  it("without a plan shows the placeholder; an empty plan its text", async () => {
    const { h } = await library();
    const s = await openPage(h);
    try {
      await mode(s, "Live");
      assert.equal(await s.page.locator(".live-view .display-heading").innerText(), "Live");
      // A heading, as the Create placeholder's is.
      const heading = s.page.locator(".live-view").getByRole("heading", { name: "Live" });
      assert.equal(await heading.getAttribute("class"), "display-heading");
      assert.match(await s.page.locator(".live-view").innerText(), /No set plan open\. Pick one/);
      await s.page.locator(".sb-add", { hasText: "+ new" }).click();
      await s.page.waitForSelector(".live-header");
      assert.equal(
        await s.page.locator(".live-header .validate-sub").innerText(),
        "0 tracks · running order",
      );
      assert.equal(
        await s.page.locator(".live-list .empty").innerText(),
        "This plan has no tracks yet. Add them in Mix.",
      );
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("loading rows one after another passes earlier rows and follows each deck's playing flag", async () => {
    const { h, ids } = await library();
    await storedPlan(h, ids, "Gig", [
      [1, 0, 0],
      [2, 1, 30000],
      [3, 0, 60000],
    ]);
    const s = await openWhenListed(h);
    try {
      await mode(s, "Live");
      await s.page.waitForSelector(".live-row");
      const rows = s.page.locator(".live-row");
      const marks = () => rows.locator(".live-marker").allInnerTexts();
      const mark = (i, text) =>
        s.page.waitForFunction(
          ([i, text]) =>
            document.querySelectorAll(".live-row .live-marker")[i]?.textContent === text,
          [i, text],
        );
      assert.deepEqual(await marks(), ["1", "2", "3"]);
      assert.equal(
        await s.page.locator(".live-header .validate-sub").innerText(),
        "3 tracks · running order",
      );

      await rows.nth(0).getByRole("button", { name: "Load A" }).click();
      await mark(0, "❚❚");
      assert.deepEqual(await marks(), ["❚❚", "2", "3"]);
      await h.call("play_deck", { deck: 0 });
      await mark(0, "▶");
      await rows.nth(1).getByRole("button", { name: "Load B" }).click();
      await mark(1, "❚❚");
      assert.deepEqual(await marks(), ["▶", "❚❚", "3"]);
      assert.equal(await rows.nth(1).locator(".live-ondeck").innerText(), "ON B");
      // Deck A plays on with the next track of its lane; the first row has passed.
      await rows.nth(2).getByRole("button", { name: "Load A" }).click();
      await mark(0, "✓");
      assert.deepEqual(await marks(), ["✓", "❚❚", "▶"]);
      assert.equal(await rows.nth(0).getAttribute("class"), "live-row live-played");
      await h.call("play_deck", { deck: 1 });
      await mark(1, "▶");
      assert.deepEqual(await rows.locator(".live-lane").allInnerTexts(), ["A", "B", "A"]);
      assert.deepEqual(s.errors, []);
      await s.screenshot("live-running-order");
    } finally {
      await s.close();
      await h.close();
    }
  });
});
