// The set-plan editor under hostile plans, through the real native side: tracks
// of absurd length, mix values stored as numbers that aren't finite, and a
// thousand items stacked at one time. For each, the page stays mounted, the
// editor draws a bounded number of elements (what would hang the page is drawing
// without bound: ticks, markers), shows the right texts, and the library is
// intact.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { importTracks, track } from "./fixtures.mjs";
import { Harness, openWhenListed, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const OPEN = "plugin:dialog|open";
// Elements a block is drawn with, and a bound on everything else in the editor.
const PER_BLOCK = 5;
const THE_REST = 600;
const MIN4 = 240000;

// A collection file imported through the page's own Import flow.
async function importXml(s, h, tracks) {
  const file = h.path("collection.xml");
  writeFileSync(
    file,
    `<?xml version="1.0" encoding="UTF-8"?>\n<DJ_PLAYLISTS Version="1.0.0">\n` +
      `<PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>\n` +
      `<COLLECTION Entries="${tracks.length}">\n${tracks.join("\n")}\n</COLLECTION>\n` +
      `<PLAYLISTS><NODE Type="0" Name="ROOT" Count="0"/></PLAYLISTS>\n</DJ_PLAYLISTS>\n`,
  );
  s.answerPlugin(OPEN, { ok: file });
  await s.page.getByRole("button", { name: "⇪ Import rekordbox XML" }).click();
  await s.page.waitForSelector(".banner.ok");
  assert.match(await s.page.locator(".banner").innerText(), /^Imported /);
}

// A plan of the given items; `sql` then changes what it stored, where the
// commands refuse to (a number that isn't finite).
async function storedPlan(h, items, sql) {
  const planId = await h.call("create_set_plan", { name: "Hostile" });
  await h.call("save_set_plan_items", { planId, items });
  if (sql) {
    const r = spawnSync("sqlite3", [join(h.dataDir, "library.db"), sql], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
  }
  return planId;
}

const planItem = (trackId, deck, startMs) => ({
  trackId,
  deck,
  startMs,
  gainDb: 0,
  eqLowDb: 0,
  eqMidDb: 0,
  eqHighDb: 0,
});

async function newPlan(s) {
  await s.page.getByRole("button", { name: "Mix", exact: true }).click();
  await s.page.locator(".sb-tabs button", { hasText: "Plans" }).click();
  await s.page.locator(".sb-add", { hasText: "+ new" }).click();
  await s.page.waitForSelector(".timeline-view .timeline-header");
}

async function addTrack(s, title) {
  await s.page.getByRole("button", { name: "+ Add Track" }).click();
  await s.page.locator(".timeline-add-results input").fill(title);
  await s.page.locator(".timeline-add-row", { hasText: title }).click();
}

const meta = (s) => s.page.locator(".timeline-meta").innerText();
const blocksOf = (s, lane) => s.page.locator(".timeline-lane").nth(lane).locator(".timeline-block");

// The import's banner may still show: this waits for the save's own outcome.
async function saveAndWait(s) {
  await s.page.locator(".timeline-header button.primary").click();
  await s.page.waitForFunction(() =>
    /^(Plan saved\.|Could not save the plan: )/.test(
      document.querySelector(".banner")?.textContent ?? "",
    ),
  );
  assert.match(await s.page.locator(".banner").innerText(), /^Plan saved\./);
}

// The ticks drawn stay few, whatever the plan's length.
async function fewTicks(s) {
  const n = await s.page.locator(".timeline-tick").count();
  assert.ok(n > 0 && n <= 100, `${n} ruler ticks drawn`);
}

async function drag(s, block, dx, dy) {
  await block.scrollIntoViewIfNeeded();
  const box = await block.boundingBox();
  const x = box.x + Math.min(box.width / 2, 200);
  const y = box.y + 40;
  await s.page.mouse.move(x, y);
  await s.page.mouse.down();
  await s.page.mouse.move(x + dx / 2, y + dy / 2, { steps: 3 });
  await s.page.mouse.move(x + dx, y + dy, { steps: 3 });
  await s.page.mouse.up();
}

const cases = [
  {
    name: "a track of 10^15 ms (TotalTime 1e12) added to a plan, then a track after it",
    xml: [
      `<TRACK TrackID="1" Name="Forever" TotalTime="1e12"/>`,
      `<TRACK TrackID="2" Name="Warm" TotalTime="240"/>`,
    ],
    tracks: 2,
    async act(s, h) {
      await newPlan(s);
      await addTrack(s, "Forever");
      assert.equal(await meta(s), "1 track · 16666666666:40");
      await fewTicks(s);
      const width = await s.page.locator(".timeline-canvas").evaluate((e) => e.offsetWidth);
      assert.ok(width > 1_000_000 && width <= 33_000_000, `canvas ${width} px wide`);
      await blocksOf(s, 0).first().click();
      assert.equal(await s.page.locator(".timeline-mix-title").innerText(), "Forever");
      await addTrack(s, "Warm");
      // 30 s before Forever ends, on lane B.
      assert.equal(await meta(s), "2 tracks · 16666666670:10");
      assert.equal(await blocksOf(s, 1).count(), 1);
      // Scrolled to the far end, the ruler there still draws a handful of ticks.
      await s.page
        .locator(".timeline-canvas-scroll")
        .evaluate((e) => (e.scrollLeft = e.scrollWidth));
      await s.page.waitForFunction(
        () => document.querySelector(".timeline-tick")?.textContent !== "0:00",
      );
      await fewTicks(s);
      await s.screenshot("hostile-timeline-forever");
      await saveAndWait(s);
      const [plan] = await h.call("list_set_plans");
      const stored = await h.call("set_plan_items", { planId: plan.id });
      assert.deepEqual(
        stored.map((i) => [i.title, i.deck, i.startMs, i.durationMs]),
        [
          ["Forever", 0, 0, 1e15],
          ["Warm", 1, 1e15 - 30000, MIN4],
        ],
      );
    },
  },
  {
    name: "a 3e9 ms track alone, dragged",
    xml: [`<TRACK TrackID="1" Name="Long" TotalTime="3000000"/>`],
    tracks: 1,
    async act(s) {
      await newPlan(s);
      await addTrack(s, "Long");
      assert.equal(await meta(s), "1 track · 50000:00");
      await fewTicks(s);
      // 120 px right at 12 px/s: 10 s later.
      await drag(s, blocksOf(s, 0).first(), 120, 0);
      assert.equal(await meta(s), "1 track · 50000:10");
      assert.equal(await s.page.locator(".timeline-header button.primary").innerText(), "● Save");
    },
  },
  {
    name: "a plan item whose stored gain is not finite (sent as null), selected and saved",
    async prepare(h) {
      await importTracks(h, [track(1, { durationMs: MIN4, title: "Odd Gain" })]);
      const planId = await storedPlan(
        h,
        [planItem(1, 0, 0)],
        "UPDATE set_plan_item SET gain_db = 9e999",
      );
      const [stored] = await h.call("set_plan_items", { planId });
      assert.equal(stored.gainDb, null);
      return planId;
    },
    tracks: 1,
    async act(s, h, planId) {
      // Mix opens the newest plan.
      await s.page.getByRole("button", { name: "Mix", exact: true }).click();
      await blocksOf(s, 0).first().click();
      assert.equal(await s.page.locator(".timeline-mix-title").innerText(), "Odd Gain");
      const sliders = s.page.locator(".timeline-mix-slider");
      assert.deepEqual(await sliders.locator(".timeline-mix-value").allInnerTexts(), [
        "—",
        "0.0",
        "0.0",
        "0.0",
      ]);
      assert.equal(await sliders.first().locator("input").inputValue(), "0");
      await sliders.nth(1).locator("input").fill("2");
      assert.equal(await sliders.nth(1).locator(".timeline-mix-value").innerText(), "2.0");
      await saveAndWait(s);
      const [stored] = await h.call("set_plan_items", { planId });
      assert.deepEqual([stored.gainDb, stored.eqLowDb], [0, 2]);
    },
  },
  {
    name: "a thousand items stacked at 0, shown and one of them dragged",
    async prepare(h) {
      await importTracks(
        h,
        [1, 2].map((id) => track(id, { durationMs: MIN4 })),
      );
      const items = Array.from({ length: 1000 }, (_, i) => planItem(1 + (i % 2), i % 2, 0));
      return storedPlan(h, items);
    },
    tracks: 2,
    async act(s) {
      await s.page.getByRole("button", { name: "Mix", exact: true }).click();
      await s.page.waitForFunction(
        () => document.querySelectorAll(".timeline-block").length === 1000,
      );
      assert.deepEqual(await s.page.locator(".timeline-transition").allInnerTexts(), ["240.0s"]);
      assert.equal(await meta(s), "1000 tracks · 4:00");
      // A lane-A block 40 px down and 120 px right: on B, 10 s later.
      await drag(s, blocksOf(s, 0).last(), 120, 40);
      assert.equal(await blocksOf(s, 0).count(), 499);
      assert.equal(await blocksOf(s, 1).count(), 501);
      assert.equal(await meta(s), "1000 tracks · 4:10");
      assert.deepEqual(await s.page.locator(".timeline-transition").allInnerTexts(), ["240.0s"]);
      await s.screenshot("hostile-timeline-stacked");
    },
  },
];

describe("the set-plan editor under hostile plans", () => {
  for (const c of cases) {
    it(c.name, async () => {
      const h = new Harness({ audio: false });
      const prepared = await c.prepare?.(h);
      // The stored plans must be on the page before Mix can open the newest.
      const s = await openWhenListed(h);
      try {
        if (c.xml) await importXml(s, h, c.xml);
        await c.act(s, h, prepared);
        assert.equal(await s.page.locator(".app .timeline-view").count(), 1, "the editor is gone");
        const drawn = await s.page.evaluate(() => ({
          elements: document.querySelectorAll(".timeline-view *").length,
          blocks: document.querySelectorAll(".timeline-block").length,
        }));
        assert.ok(
          drawn.elements <= drawn.blocks * PER_BLOCK + THE_REST,
          `${drawn.elements} elements drawn for ${drawn.blocks} blocks`,
        );
        assert.deepEqual(s.errors, []);
        assert.equal((await h.call("library_stats")).total, c.tracks);
      } finally {
        await s.close();
        await h.close();
      }
    });
  }
});
