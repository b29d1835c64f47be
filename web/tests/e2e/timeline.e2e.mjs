// Set plans and the two-lane timeline editor, through the real native side.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { importTracks, track } from "./fixtures.mjs";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const MIN4 = 240000;
const PLAN_ROW = ".sb-item:has(.sb-delete)";

async function fourMinuteLibrary() {
  const h = new Harness();
  await importTracks(
    h,
    [1, 2, 3, 4].map((id) => track(id, { durationMs: MIN4 })),
  );
  return h;
}

// Mix mode with the Plans tab, then "+ new": the editor on an empty new plan.
async function newPlan(s) {
  await s.page.getByRole("button", { name: "Mix", exact: true }).click();
  await s.page.locator(".sb-tabs button", { hasText: "Plans" }).click();
  await s.page.locator(".sb-add", { hasText: "+ new" }).click();
  await s.page.waitForSelector(".timeline-view .timeline-header");
}

async function addTrack(s, title) {
  const p = s.page;
  await p.getByRole("button", { name: "+ Add Track" }).click();
  await p.locator(".timeline-add-results input").fill(title);
  await p.locator(".timeline-add-row", { hasText: title }).click();
}

const saveButton = (s) => s.page.locator(".timeline-header button.primary");
const blocksOf = (s, lane) => s.page.locator(".timeline-lane").nth(lane).locator(".timeline-block");

describe("a new plan", () => {
  it("opens empty, named by the local date, with the ruler to 1:00 and Save disabled", async () => {
    const h = await fourMinuteLibrary();
    const s = await openPage(h);
    try {
      await s.page.locator(".sb-tabs button", { hasText: "Plans" }).click();
      assert.equal(await s.page.locator(".sb-item.dim").innerText(), "(no plans yet)");
      await newPlan(s);
      const today = await s.page.evaluate(() => new Date().toLocaleDateString());
      assert.equal(await s.page.locator(".timeline-name").inputValue(), `Plan ${today}`);
      assert.equal(await saveButton(s).innerText(), "Saved");
      assert.equal(await saveButton(s).isDisabled(), true);
      assert.deepEqual(await s.page.locator(".timeline-tick").allInnerTexts(), [
        "0:00",
        "0:30",
        "1:00",
      ]);
      assert.equal(
        await s.page.locator(".timeline-canvas .empty").innerText(),
        'Empty plan — click "+ Add Track" to start laying out your set.',
      );
      assert.equal(await s.page.locator(".timeline-meta").innerText(), "0 tracks · 0:00");
      assert.equal(await s.page.locator(`${PLAN_ROW}.active`).innerText(), `Plan ${today}\n0\n×`);
      const [stored] = await h.call("list_set_plans");
      assert.equal(stored.name, `Plan ${today}`);
      await s.screenshot("timeline-new-plan");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("laying out, dragging and saving", () => {
  it("three added tracks overlap twice; a block dragged 40 px down lands on B; Save stores it", async () => {
    const h = await fourMinuteLibrary();
    const s = await openPage(h);
    try {
      await newPlan(s);
      for (const t of ["Track 00001", "Track 00002", "Track 00003"]) await addTrack(s, t);
      assert.equal(await s.page.locator(".timeline-meta").innerText(), "3 tracks · 11:00");
      const markers = s.page.locator(".timeline-transition");
      assert.deepEqual(await markers.allInnerTexts(), ["30.0s", "30.0s"]);
      assert.equal(
        await markers.first().getAttribute("title"),
        "30.0s transition overlap between Deck A and Deck B",
      );
      assert.equal(await blocksOf(s, 0).count(), 2);
      assert.equal(await blocksOf(s, 1).count(), 1);
      assert.equal(await saveButton(s).innerText(), "● Save");
      await s.screenshot("timeline-three-tracks");

      // A real press, move and release on the last block (lane A, 420 s).
      const block = blocksOf(s, 0).nth(1);
      await block.scrollIntoViewIfNeeded();
      const box = await block.boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + 40;
      await s.page.mouse.move(x, y);
      await s.page.mouse.down();
      await s.page.mouse.move(x, y + 20, { steps: 2 });
      await s.page.mouse.move(x + 120, y + 40, { steps: 4 });
      // Past the lane change the block is redrawn on B and the drag goes on.
      await s.page.mouse.move(x + 60, y + 40, { steps: 3 });
      await s.page.mouse.up();
      assert.equal(await blocksOf(s, 0).count(), 1);
      assert.equal(await blocksOf(s, 1).count(), 2);
      // 60 px right at 12 px/s: 5 s later.
      assert.equal(await s.page.locator(".timeline-meta").innerText(), "3 tracks · 11:05");
      assert.equal(await s.page.locator(".timeline-block.selected").count(), 1);
      assert.match(await s.page.locator(".timeline-mixer-sidebar").innerText(), /Track 00003/);
      // Lane B's blocks side by side: the two B items no longer overlap A's.
      assert.equal(await markers.count(), 1);

      await saveButton(s).click();
      await s.page.waitForSelector(".banner.ok");
      assert.match(await s.page.locator(".banner").innerText(), /^Plan saved\./);
      assert.equal(await saveButton(s).innerText(), "Saved");
      assert.equal(await saveButton(s).isDisabled(), true);
      const [plan] = await h.call("list_set_plans");
      assert.equal(plan.itemCount, 3);
      const stored = await h.call("set_plan_items", { planId: plan.id });
      assert.deepEqual(
        stored.map((i) => [i.title, i.deck, i.startMs]),
        [
          ["Track 00001", 0, 0],
          ["Track 00002", 1, 210000],
          ["Track 00003", 1, 425000],
        ],
      );
      assert.ok(stored.every((i) => i.id > 0));
      await s.page.waitForFunction(
        () => document.querySelector(".sb-item.active:has(.sb-delete) .n")?.textContent === "3",
      );
      // The saved blocks still carry the stored ids' colours and the list stays put.
      assert.equal(await s.page.locator(".timeline-block").count(), 3);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("each move of a drag edits the plan: the marker and Save follow it, nothing else changes", async () => {
    const h = await fourMinuteLibrary();
    const s = await openPage(h);
    try {
      await newPlan(s);
      // A at 0 s and 420 s, B at 210 s and 630 s: three 30 s overlaps.
      for (const t of ["Track 00001", "Track 00002", "Track 00003", "Track 00004"])
        await addTrack(s, t);
      await saveButton(s).click();
      await s.page.waitForSelector(".banner.ok");
      const box = await blocksOf(s, 0).first().boundingBox();
      const [x, y] = [box.x + 12, box.y + 40];
      await s.page.mouse.move(x, y);
      await s.page.mouse.down();
      // From here on, what in the editor's DOM each move changes, by part.
      await s.page.evaluate(() => {
        const dragged = document.querySelector(".timeline-block.dragging");
        const parts = [
          ".timeline-transition",
          ".timeline-meta",
          ".timeline-header button.primary",
          ".timeline-upnext",
          ".timeline-mixer-sidebar",
          ".timeline-ruler",
          ".timeline-block",
          ".timeline-track-lane",
          ".timeline-lane",
          ".timeline-canvas",
        ];
        const part = (node) => {
          const el = node.nodeType === 1 ? node : node.parentElement;
          if (dragged.contains(el)) return "the dragged block";
          return parts.find((p) => el.closest(p)) ?? el.className;
        };
        window.__changed = new Set();
        new MutationObserver((list) => {
          for (const m of list) window.__changed.add(part(m.target));
        }).observe(document.querySelector(".timeline-view"), {
          subtree: true,
          attributes: true,
          childList: true,
          characterData: true,
        });
      });
      const seen = [];
      for (let i = 1; i <= 5; i++) {
        // 12 px is a second at zoom 12: the first overlap grows by one each move.
        await s.page.mouse.move(x + 12 * i, y);
        seen.push([
          await s.page.locator(".timeline-transition").first().innerText(),
          await saveButton(s).innerText(),
        ]);
      }
      const changed = await s.page.evaluate(() => [...window.__changed].sort());
      await s.page.mouse.up();
      assert.deepEqual(
        seen,
        ["31.0s", "32.0s", "33.0s", "34.0s", "35.0s"].map((m) => [m, "● Save"]),
      );
      assert.deepEqual(changed, [
        ".timeline-header button.primary",
        ".timeline-transition",
        "the dragged block",
      ]);
      assert.equal(await s.page.locator(".timeline-meta").innerText(), "4 tracks · 14:30");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a press without a move only selects; mix sliders and removal mark the plan dirty", async () => {
    const h = await fourMinuteLibrary();
    const s = await openPage(h);
    try {
      await newPlan(s);
      await addTrack(s, "Track 00001");
      await addTrack(s, "Track 00002");
      await saveButton(s).click();
      await s.page.waitForSelector(".banner.ok");
      const block = blocksOf(s, 1).first();
      await block.click();
      assert.equal(await saveButton(s).innerText(), "Saved");
      assert.equal(await s.page.locator(".timeline-mix-title").innerText(), "Track 00002");
      const gain = s.page.locator(".timeline-mix-slider").first();
      await gain.locator("input").fill("3.5");
      assert.equal(await gain.locator(".timeline-mix-value").innerText(), "3.5");
      assert.equal(await saveButton(s).innerText(), "● Save");
      await block.locator(".timeline-block-remove").click();
      assert.equal(await s.page.locator(".timeline-block").count(), 1);
      assert.equal(
        await s.page.locator(".timeline-mixer-empty").innerText(),
        "Select a track to adjust its gain and EQ.",
      );
      assert.equal(await s.page.locator(".timeline-meta").innerText(), "1 track · 4:00");
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("edits made while a save is in flight are dropped by the reload", async () => {
    const h = await fourMinuteLibrary();
    const s = await openPage(h);
    try {
      await newPlan(s);
      await addTrack(s, "Track 00001");
      const release = s.hold("save_set_plan_items");
      await saveButton(s).click();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "save_set_plan_items"));
      assert.equal(await saveButton(s).isDisabled(), true);
      // The editor stays editable meanwhile.
      await addTrack(s, "Track 00002");
      assert.equal(await s.page.locator(".timeline-block").count(), 2);
      release();
      await s.page.waitForSelector(".banner.ok");
      assert.equal(await s.page.locator(".timeline-block").count(), 1);
      assert.equal(await saveButton(s).innerText(), "Saved");
      assert.equal(await s.page.locator(".timeline-meta").innerText(), "1 track · 4:00");
      const [plan] = await h.call("list_set_plans");
      assert.equal((await h.call("set_plan_items", { planId: plan.id })).length, 1);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("rename and delete", () => {
  it("keeps a rename after the page reloads, and deletes the open plan", async () => {
    const h = await fourMinuteLibrary();
    const s = await openPage(h);
    try {
      await newPlan(s);
      const name = s.page.locator(".timeline-name");
      await name.fill("Friday <b>warm-up</b>");
      // Typing alone sends nothing; leaving the field stores the name.
      assert.equal(s.callsOf("rename_set_plan").length, 0);
      assert.equal(await saveButton(s).innerText(), "Saved");
      await name.blur();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "rename_set_plan"));
      await s.page.waitForFunction(
        () =>
          document.querySelector(".sb-item.active:has(.sb-delete) span")?.textContent ===
          "Friday <b>warm-up</b>",
      );
      await s.reload();
      await s.page.locator(".sb-tabs button", { hasText: "Plans" }).click();
      const row = s.page.locator(PLAN_ROW, { hasText: "Friday" });
      await row.waitFor();
      assert.equal(await row.locator("span").first().innerText(), "Friday <b>warm-up</b>");
      await s.page.getByRole("button", { name: "Mix", exact: true }).click();
      await s.page.waitForSelector(".timeline-view .timeline-header");
      assert.equal(await name.inputValue(), "Friday <b>warm-up</b>");

      await row.locator(".sb-delete").click();
      await s.page.waitForSelector(".sb-item.dim");
      assert.equal(await s.page.locator(".timeline-view").count(), 0);
      assert.equal(await s.page.locator(".table-scroll").isVisible(), true);
      assert.deepEqual(await h.call("list_set_plans"), []);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});
