// The library browser and its dialogs on a real native side: paging, crate
// filters, smart crates, compatible tracks, reorders and recorded sets.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { importTracks, track, writeWav } from "./fixtures.mjs";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const ROWS = ".table-scroll table tbody tr";
// The table draws the rows in view from a pool of row elements, each marked
// with its position: its rows are counted from the table's row count, and read
// by scrolling through it.
const titles = (page) => page.evaluate(readAllTitles);
async function readAllTitles() {
  const sc = document.querySelector(".table-scroll");
  const table = sc?.querySelector("table");
  if (!table) return [];
  const count = Number(table.getAttribute("aria-rowcount")) - 1;
  const out = new Array(count);
  const kept = sc.scrollTop;
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
  const head = table.tHead.getBoundingClientRect().height;
  for (let top = 0; ; top += Math.max(32, Math.floor(sc.clientHeight / 2))) {
    sc.scrollTop = top;
    // Until the rows at the top and the bottom of the view are drawn.
    const row = (px) => Math.min(count - 1, Math.max(0, Math.floor((px - head) / 32)));
    const ends = [row(sc.scrollTop), row(sc.scrollTop + sc.clientHeight)];
    const drawn = () => ends.every((i) => table.querySelector(`tr[aria-rowindex="${i + 2}"]`));
    for (let i = 0; i < 200 && !drawn(); i++) await frame();
    for (const tr of table.tBodies[0].rows)
      out[Number(tr.getAttribute("aria-rowindex")) - 2] = tr.cells[1].textContent;
    if (sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 1) break;
  }
  sc.scrollTop = kept;
  return out;
}
const rowCount = async (page, n) =>
  page.waitForFunction((n) => {
    const table = document.querySelector(".table-scroll table");
    return (table ? Number(table.getAttribute("aria-rowcount")) - 1 : 0) === n;
  }, n);

// Runs `body` on a fresh library and page, closing both whatever happens.
async function withPage(setup, body, options = {}) {
  const h = new Harness({ audio: false });
  try {
    const ctx = (await setup(h)) ?? {};
    const s = await openPage(h, options);
    try {
      await body(s, h, ctx);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  } finally {
    await h.close();
  }
}

const list = (name, ids) => ({
  name,
  kind: "list",
  tracks: ids.map((id) => ({ rekordboxId: String(id) })),
});

async function crateId(h, name) {
  const find = (nodes) => {
    for (const n of nodes) {
      if (n.name === name) return n.id;
      const inner = find(n.children);
      if (inner !== undefined) return inner;
    }
  };
  return find(await h.call("list_playlists"));
}

describe("paging and filters", () => {
  it("pages 450 matches 200 → 400 → 450 and drops the load-more line at the end", async () => {
    const tracks = [];
    for (let i = 1; i <= 450; i++) tracks.push(track(i));
    for (let i = 451; i <= 470; i++) tracks.push(track(i, { genre: "Techno" }));
    await withPage(
      (h) => importTracks(h, tracks),
      async (s) => {
        const { page } = s;
        await page.locator(".search-wrap input").fill("  house ");
        const more = page.locator(".load-more");
        await more.filter({ hasText: "of 450" }).waitFor();
        assert.equal(await more.innerText(), "Showing 200 of 450 — load more");
        await s.screenshot("library-table");
        assert.equal((await titles(page)).length, 200);
        await more.click();
        await rowCount(page, 400);
        assert.equal(await more.innerText(), "Showing 400 of 450 — load more");
        await more.click();
        await rowCount(page, 450);
        assert.equal(await more.count(), 0);
        const pages = s
          .callsOf("search_tracks")
          .filter((c) => c.args.afterId != null)
          .map((c) => c.args);
        assert.deepEqual(
          pages.map((a) => [a.query, a.afterTitle, a.afterId, a.limit]),
          [
            ["house", "Track 00200", 200, undefined],
            ["house", "Track 00400", 400, undefined],
          ],
        );
        const shown = await titles(page);
        assert.equal(new Set(shown).size, 450);
        assert.equal(shown[449], "Track 00450");
      },
    );
  });

  it("narrows a selected list crate in the page, with the total of the rows kept", async () => {
    const tracks = [];
    for (let i = 1; i <= 300; i++)
      tracks.push(track(i, i % 3 === 0 ? { artist: "Nora Deep", key: "8A" } : {}));
    await withPage(
      (h) =>
        importTracks(h, tracks, [
          list(
            "Big Crate",
            tracks.map((_, i) => i + 1),
          ),
        ]),
      async (s) => {
        const { page } = s;
        await page.locator(".sb-item", { hasText: "Big Crate" }).click();
        await page.locator(".crate-header", { hasText: "Crate: Big Crate" }).waitFor();
        await rowCount(page, 300);
        assert.equal(await page.locator(".load-more").count(), 0);
        const searchesBefore = s.callsOf("search_tracks").length;
        await page.locator(".search-wrap input").fill("nora");
        await rowCount(page, 100);
        assert.equal(await page.locator(".load-more").count(), 0);
        // The key is part of the crate filter, though the library search skips it.
        await page.locator(".search-wrap input").fill("8a");
        await rowCount(page, 100);
        await page.locator(".search-wrap input").fill("8a zzz");
        await page
          .locator(".empty", { hasText: 'No tracks in "Big Crate" match "8a zzz".' })
          .waitFor();
        assert.equal(s.callsOf("search_tracks").length, searchesBefore);
        assert.ok(s.callsOf("playlist_tracks").length >= 3);
      },
    );
  });

  it("renders only the rows in view of a 3,000-track crate, and scrolls to its last row", async () => {
    const tracks = [];
    for (let i = 1; i <= 3000; i++) tracks.push(track(i));
    await withPage(
      (h) =>
        importTracks(h, tracks, [
          list(
            "Huge",
            tracks.map((_, i) => 3000 - i),
          ),
        ]),
      async (s) => {
        const { page } = s;
        await page.locator(".sb-item", { hasText: "Huge" }).click();
        await page.locator(".crate-header", { hasText: "Crate: Huge" }).waitFor();
        const rows = page.locator(".table-scroll tbody tr.track-row");
        await page.waitForFunction(
          () =>
            document.querySelector(".table-scroll tbody tr.track-row td:nth-child(2)")
              ?.textContent === "Track 03000",
        );
        const shown = await rows.count();
        assert.ok(shown > 10 && shown < 300, `${shown} rows rendered`);
        // Scrolled to the end (again, should a refresh land meanwhile), the crate's
        // last entry is there and its "A" loads it.
        await page.waitForFunction(() => {
          const scroller = document.querySelector(".table-scroll");
          scroller.scrollTop = scroller.scrollHeight;
          const row = [...document.querySelectorAll(".table-scroll tbody tr.track-row")].find(
            (r) => r.cells[1]?.textContent === "Track 00001",
          );
          if (!row) return false;
          if (document.querySelectorAll(".table-scroll tbody tr.track-row").length >= 300)
            return false;
          row.querySelector(".load-deck").click();
          return true;
        });
        await s.waitForCalls((c) => c.some((x) => x.cmd === "load_track" && x.args.deck === 0));
      },
    );
  });

  it("fetches a searched smart crate of 2,500 tracks in three pages of up to 1000", async () => {
    const tracks = [];
    for (let i = 1; i <= 2500; i++) tracks.push(track(i, { genre: "Deep House" }));
    // Outside the crate, so its load-more line tells apart from All Tracks'.
    for (let i = 2501; i <= 2510; i++) tracks.push(track(i, { genre: "Techno" }));
    await withPage(
      async (h) => {
        await importTracks(h, tracks);
        await h.call("create_smart_playlist", { name: "All Deep", criteria: { genre: "deep" } });
      },
      async (s) => {
        const { page } = s;
        await page.locator(".sb-tabs button", { hasText: "Smart" }).click();
        const item = page.locator(".sb-item", { hasText: "All Deep" });
        assert.equal(await item.locator(".n").innerText(), "2500");
        await item.click();
        await page.locator(".crate-header", { hasText: "Crate: All Deep" }).waitFor();
        await s.waitForCalls((c) => c.some((x) => x.cmd === "smart_playlist_tracks"));
        // Without a search text: the first native page and load-more in the crate.
        await page.locator(".load-more", { hasText: "of 2,500" }).waitFor();
        await page.locator(".load-more").click();
        await rowCount(page, 400);
        const continued = s
          .callsOf("smart_playlist_tracks")
          .find((c) => c.args.afterId != null && c.args.limit == null).args;
        assert.deepEqual([continued.afterTitle, continued.afterId], ["Track 00200", 200]);
        const before = s.callsOf("smart_playlist_tracks").length;
        await page.locator(".search-wrap input").fill("Track 0249");
        await rowCount(page, 10);
        const fetched = s
          .callsOf("smart_playlist_tracks")
          .slice(before)
          .map((c) => c.args);
        assert.deepEqual(
          fetched.map((a) => [a.afterTitle, a.afterId, a.limit]),
          [
            [null, null, 1000],
            ["Track 01000", 1000, 1000],
            ["Track 02000", 2000, 1000],
          ],
        );
        assert.equal(await page.locator(".load-more").count(), 0);
        assert.equal((await titles(page))[0], "Track 02490");
      },
    );
  });
});

describe("smart crates", () => {
  it("creates a crate from the form, lists it with its count, deletes it while selected", async () => {
    const tracks = [
      track(1, { bpm: 122 }),
      track(2, { bpm: 126 }),
      track(3, { bpm: 130, genre: "Techno" }),
    ];
    await withPage(
      (h) => importTracks(h, tracks),
      async (s) => {
        const { page } = s;
        await page.locator(".sb-tabs button", { hasText: "Smart" }).click();
        const toggle = page.locator(".sb-add");
        assert.equal(await toggle.innerText(), "+ new");
        await toggle.click();
        assert.equal(await toggle.innerText(), "cancel");
        const form = page.locator(".smart-form");
        const submit = form.getByRole("button", { name: "Create smart crate" });
        assert.equal(await submit.isDisabled(), true);
        assert.equal(
          await page.evaluate(() => document.activeElement?.getAttribute("placeholder")),
          "Crate name",
        );
        await form.getByPlaceholder("Crate name").fill("  Warm House ");
        await form.getByPlaceholder("Genre contains…").fill(" house ");
        // Values the fields refuse stop the submission at the field: it is
        // invalid by its own rules and the form points at it. Every number
        // field, whole or not bounded below alike.
        for (const [field, bad] of [
          ["BPM min", "125.5"],
          ["BPM max", "127.25"],
          ["Energy min (1-10)", "2.5"],
          ["Energy max (1-10)", "11"],
        ]) {
          await form.getByPlaceholder(field).fill(bad);
          await submit.click();
          await s.settled();
          assert.equal(s.callsOf("create_smart_playlist").length, 0, field);
          assert.deepEqual(
            await page.evaluate(() => [
              document.activeElement?.getAttribute("placeholder"),
              document.activeElement?.validity.valid,
            ]),
            [field, false],
          );
          await form.getByPlaceholder(field).fill("");
        }
        await form.getByPlaceholder("BPM max").fill("127");
        await s.screenshot("library-smart-form");
        await form.getByPlaceholder("BPM max").press("Enter");
        await s.waitForCalls((c) => c.some((x) => x.cmd === "create_smart_playlist"));
        assert.deepEqual(s.callsOf("create_smart_playlist")[0].args, {
          name: "Warm House",
          criteria: { bpmMax: 127, genre: "house" },
        });
        const item = page.locator(".sb-item", { hasText: "Warm House" });
        await item.waitFor();
        assert.equal(await form.count(), 0);
        assert.equal(await item.locator(".n").innerText(), "2");
        assert.equal(await item.innerText(), "✦ Warm House\n2\n×");
        // Not selected by creating it.
        assert.equal(await page.locator(".crate-header").count(), 0);

        await item.click();
        await page.locator(".crate-header", { hasText: "Crate: Warm House" }).waitFor();
        await rowCount(page, 2);
        await s.screenshot("library-smart-crate");
        // A smart crate has no reorder links.
        assert.equal(await page.locator(".crate-header .header-link").count(), 1);
        await item.locator(".sb-delete").click();
        await s.waitForCalls((c) => c.some((x) => x.cmd === "delete_playlist"));
        await item.waitFor({ state: "detached" });
        assert.equal(await page.locator(".crate-header").count(), 0);
        await rowCount(page, 3);
        assert.match(
          await page.locator(".sb-item", { hasText: "All Tracks" }).getAttribute("class"),
          /active/,
        );
        assert.equal(await page.locator(".banner").count(), 0);
      },
    );
  });
});

describe("the refresh after a dialog action", () => {
  const bannerText = async (page) =>
    (await page.locator(".banner").innerText()).replace(/ \(click to dismiss\)$/, "");
  const importButton = (page) => page.getByRole("button", { name: "⇪ Import rekordbox XML" });

  it("reports a failed refresh with the action's own prefix after create, delete and apply", async () => {
    const tracks = [1, 2, 3, 4].map((i) => track(i, { title: `T${i}`, bpm: 120 + i, key: "8A" }));
    await withPage(
      (h) => importTracks(h, tracks, [list("Set One", [1, 2, 3, 4])]),
      async (s) => {
        const { page } = s;
        const failRefresh = () =>
          s.override("library_stats", () => ({ err: "the library is locked" }));
        const mendRefresh = () => s.overrides.delete("library_stats");
        await rowCount(page, 4);

        await page.locator(".sb-tabs button", { hasText: "Smart" }).click();
        await page.locator(".sb-add").click();
        await page.getByPlaceholder("Crate name").fill("Warm");
        failRefresh();
        await page.getByRole("button", { name: "Create smart crate" }).click();
        await page.locator(".banner.err").waitFor();
        assert.equal(await bannerText(page), "Could not create smart crate: the library is locked");
        assert.equal(s.callsOf("create_smart_playlist").length, 1);
        assert.equal(await page.locator(".smart-form").count(), 0);

        // The next refresh lists the new crate; deleting it then fails its refresh.
        mendRefresh();
        await page.locator(".search-wrap input").fill("T");
        const item = page.locator(".sb-item", { hasText: "Warm" });
        await item.waitFor();
        await page.locator(".banner").click();
        failRefresh();
        await item.locator(".sb-delete").click();
        await page.locator(".banner.err").waitFor();
        assert.equal(await bannerText(page), 'Could not delete "Warm": the library is locked');
        assert.equal(s.callsOf("delete_playlist").length, 1);

        mendRefresh();
        await page.locator(".search-wrap input").fill("");
        await page.locator(".banner").click();
        await page.locator(".sb-tabs button", { hasText: "Playlists" }).click();
        await page.locator(".sb-item", { hasText: "Set One" }).click();
        await page.locator(".crate-header").waitFor();
        await rowCount(page, 4);
        for (const [link, dialogDone] of [
          ["⚑ Harmonize", "by harmonic/tempo compatibility."],
          ["⚡ Energy Arc", "by energy arc."],
        ]) {
          await page.getByText(link).click();
          const dialog = page.locator(".modal.harmonize-modal");
          await dialog.waitFor();
          failRefresh();
          await dialog.getByRole("button", { name: "Apply order" }).click();
          await dialog.waitFor({ state: "detached" });
          await page.locator(".banner.err").waitFor();
          assert.equal(
            await bannerText(page),
            "Could not apply the new order: the library is locked",
            `${link}, not "Reordered … ${dialogDone}"`,
          );
          mendRefresh();
          await page.locator(".banner").click();
        }
      },
    );
  });

  it("holds busy through the refresh after an apply", async () => {
    const tracks = [1, 2, 3].map((i) => track(i, { title: `T${i}`, bpm: 120 + i, key: "8A" }));
    await withPage(
      (h) => importTracks(h, tracks, [list("Set One", [1, 2, 3])]),
      async (s) => {
        const { page } = s;
        await page.locator(".sb-item", { hasText: "Set One" }).click();
        await page.locator(".crate-header").waitFor();
        await rowCount(page, 3);
        await page.getByText("⚑ Harmonize").click();
        const dialog = page.locator(".modal.harmonize-modal");
        await dialog.waitFor();
        await page.waitForFunction(() =>
          [...document.querySelectorAll(".topbar button")].every(
            (b) => !b.textContent.includes("Import") || !b.disabled,
          ),
        );
        const statsBefore = s.callsOf("library_stats").length;
        const release = s.hold("library_stats");
        try {
          await dialog.getByRole("button", { name: "Apply order" }).click();
          await s.waitForCalls(
            (c) =>
              c.some((x) => x.cmd === "harmonize_apply" && x.replied) &&
              c.filter((x) => x.cmd === "library_stats").length > statsBefore,
          );
          await page.locator(".banner.ok").waitFor();
          // The apply has answered (its banner shows); its refresh has not.
          assert.equal(await importButton(page).isDisabled(), true);
        } finally {
          release();
        }
        await page.waitForFunction(
          () =>
            ![...document.querySelectorAll(".topbar button")].find((b) =>
              b.textContent.includes("Import"),
            ).disabled,
        );
        assert.equal(
          await bannerText(page),
          'Reordered "Set One" by harmonic/tempo compatibility.',
        );
      },
    );
  });
});

describe("compatible tracks and text", () => {
  it("shows the tracks compatible with a row, then goes back to all tracks", async () => {
    const tracks = [
      track(1, { title: "Seed", bpm: 124, key: "Am" }),
      track(2, { title: "Near Tempo", bpm: 126, key: "F#" }),
      track(3, { title: "Related Key", bpm: 90, key: "Em" }),
      track(4, { title: "Far Away", bpm: 90, key: "F#" }),
      track(5, { title: "No Tempo Or Key", bpm: 0, key: null }),
    ];
    await withPage(
      (h) => importTracks(h, tracks),
      async (s) => {
        const { page } = s;
        await rowCount(page, 5);
        const row = (title) => page.locator(ROWS, { hasText: title });
        assert.equal(await row("No Tempo Or Key").locator(".similar-link").count(), 0);
        await row("Seed").locator(".similar-link").click();
        const header = page.locator(".crate-header", { hasText: "≈ Compatible with: Seed" });
        await header.waitFor();
        await rowCount(page, 2);
        await s.screenshot("library-similar");
        assert.deepEqual((await titles(page)).sort(), ["Near Tempo", "Related Key"]);
        assert.deepEqual(s.callsOf("similar_tracks").at(-1).args, {
          trackId: (await s.harness.call("search_tracks", { query: "Seed" })).rows[0].id,
        });
        assert.doesNotMatch(
          await page.locator(".sb-item", { hasText: "All Tracks" }).getAttribute("class"),
          /active/,
        );
        await row("Near Tempo").locator(".similar-link").click();
        await page.locator(".crate-header", { hasText: "Compatible with: Near Tempo" }).waitFor();
        await header.waitFor({ state: "detached" });
        await page.locator(".crate-header .header-link").click();
        await rowCount(page, 5);
        assert.equal(await page.locator(".crate-header").count(), 0);
      },
    );
  });

  it("keeps the compatible tracks when a refresh started before the click answers after it", async () => {
    const tracks = [
      track(1, { title: "Seed", bpm: 124, key: "Am" }),
      track(2, { title: "Near Tempo", bpm: 126, key: "F#" }),
      track(3, { title: "Far Away", bpm: 90, key: "F#" }),
    ];
    await withPage(
      (h) => importTracks(h, tracks),
      async (s) => {
        const { page } = s;
        await rowCount(page, 3);
        // A refresh of All Tracks whose rows are held back until the compatible
        // tracks of a row have replaced the table.
        const release = s.hold("search_tracks");
        const searches = s.callsOf("search_tracks").length;
        await page.locator(".sb-item", { hasText: "All Tracks" }).click();
        await s.waitForCalls(() => s.callsOf("search_tracks").length > searches);
        await page.locator(ROWS, { hasText: "Seed" }).locator(".similar-link").click();
        await page.locator(".crate-header", { hasText: "≈ Compatible with: Seed" }).waitFor();
        await rowCount(page, 1);
        const stats = s.callsOf("library_stats").length;
        release();
        // The refresh has ended once it has asked for the counters.
        await s.waitForCalls(() => s.callsOf("library_stats").length > stats);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
        assert.equal(
          await page.locator(".crate-header", { hasText: "Compatible with: Seed" }).count(),
          1,
        );
        assert.deepEqual(await titles(page), ["Near Tempo"]);
      },
    );
  });

  it("shows library text containing markup as text", async () => {
    const title = '<img src=x onerror="window.__owned=1"><b>Bold</b>';
    await withPage(
      (h) =>
        importTracks(
          h,
          [track(1, { title, artist: "<i>A</i>", genre: "<script>x</script>" })],
          [list("<u>Crate</u>", [1])],
        ),
      async (s) => {
        const { page } = s;
        await rowCount(page, 1);
        assert.deepEqual(await titles(page), [title]);
        assert.equal(await page.locator(`${ROWS} td:nth-child(3)`).innerText(), "<i>A</i>");
        assert.equal(
          await page.locator(".table-scroll img, .table-scroll b, .sidebar u").count(),
          0,
        );
        await page.locator(".sb-item", { hasText: "<u>Crate</u>" }).click();
        await page.locator(".crate-header", { hasText: "Crate: <u>Crate</u>" }).waitFor();
        assert.equal(await page.evaluate(() => window.__owned), undefined);
      },
    );
  });
});

describe("reorder dialogs", () => {
  it("previews a harmonic order, then applies it to the crate", async () => {
    const tracks = [
      track(1, { title: "One", bpm: 124, key: "8A" }),
      track(2, { title: "Two", bpm: 90, key: "3B" }),
      track(3, { title: "Three", bpm: 125, key: "9A" }),
      track(4, { title: "Four", bpm: 0, key: null }),
      track(5, { title: "Five", bpm: 124, key: "8B" }),
    ];
    await withPage(
      (h) => importTracks(h, tracks, [list("Set One", [1, 2, 3, 4, 5])]),
      async (s, h) => {
        const { page } = s;
        await page.locator(".sb-item", { hasText: "Set One" }).click();
        await rowCount(page, 5);
        await page.getByText("⚑ Harmonize").click();
        const dialog = page.locator(".modal.harmonize-modal");
        await dialog.waitFor();
        assert.equal(
          await dialog.locator(".modal-title").innerText(),
          "Harmonize — proposed order",
        );
        const id = await crateId(h, "Set One");
        const proposed = await h.call("harmonize_preview", { playlistId: id });
        const rows = dialog.locator(".harmonize-row");
        assert.equal(await rows.count(), 5);
        assert.deepEqual(
          await dialog.locator(".harmonize-title").allInnerTexts(),
          proposed.map((p) => p.title),
        );
        const dots = await rows.evaluateAll((rs) =>
          rs.map((r) => {
            const d = r.querySelector(".harmonize-dot");
            const style = window.getComputedStyle(d);
            return [style.backgroundColor, d.getAttribute("title")];
          }),
        );
        assert.deepEqual(dots[0], ["rgba(0, 0, 0, 0)", null]);
        const colours = {
          0: ["rgb(61, 220, 151)", "Great transition"],
          1: ["rgb(255, 184, 77)", "Workable transition"],
          2: ["rgb(77, 159, 255)", "Rough transition"],
          3: ["rgb(255, 84, 112)", "Poor transition"],
        };
        proposed
          .slice(1)
          .forEach((p, i) => assert.deepEqual(dots[i + 1], colours[p.tierFromPrevious]));
        const four = proposed.findIndex((p) => p.title === "Four");
        assert.equal(await rows.nth(four).locator(".harmonize-meta").innerText(), "—");
        const one = proposed.findIndex((p) => p.title === "One");
        assert.equal(await rows.nth(one).locator(".harmonize-meta").innerText(), "124.0 · 8A");
        await s.screenshot("library-harmonize");

        await dialog.getByRole("button", { name: "Apply order" }).click();
        await dialog.waitFor({ state: "detached" });
        await page
          .locator(".banner.ok", {
            hasText: 'Reordered "Set One" by harmonic/tempo compatibility.',
          })
          .waitFor();
        assert.deepEqual(s.callsOf("harmonize_apply")[0].args, {
          playlistId: id,
          orderedTrackIds: proposed.map((p) => p.id),
        });
        const stored = await h.call("playlist_tracks", { playlistId: id });
        assert.deepEqual(
          stored.map((r) => r.title),
          proposed.map((p) => p.title),
        );
        await page.waitForFunction(
          (want) =>
            [...document.querySelectorAll(".table-scroll tbody tr td:nth-child(2)")]
              .map((td) => td.textContent)
              .join("|") === want,
          proposed.map((p) => p.title).join("|"),
        );
      },
    );
  });

  it("plans the three energy-arc shapes and keeps the last one for the next crate", async () => {
    const freqs = [60, 200, 900, 3000, 8000];
    await withPage(
      async (h) => {
        const tracks = freqs.map((f, i) => {
          writeWav(h.path(`e${i}.wav`), { seconds: 6, freq: f });
          const at = { volumeKey: "letter:M", relPath: `e${i}.wav` };
          return track(i + 1, { title: `E${i}`, location: at, durationMs: 6000 });
        });
        tracks.push(track(9, { title: "Unrated" }));
        await importTracks(h, tracks, [list("Arc", [9, 5, 1, 3, 2, 4]), list("Empty", [])]);
        await h.call("scan_library");
      },
      async (s, h) => {
        const { page } = s;
        const energies = new Map(
          (await h.call("search_tracks", { query: "" })).rows.map((r) => [r.title, r.energy]),
        );
        await page.locator(".sb-item", { hasText: "Arc" }).first().click();
        await rowCount(page, 6);
        await page.getByText("⚡ Energy Arc").click();
        const dialog = page.locator(".modal.harmonize-modal");
        await dialog.waitFor();
        const picker = dialog.locator(".arc-shape-picker button");
        assert.deepEqual(await picker.allInnerTexts(), ["Build", "Peak", "Cool-down"]);
        assert.equal(await picker.nth(1).getAttribute("class"), "active");
        assert.equal(
          await picker.nth(0).getAttribute("title"),
          "ascending — warm-up / opening set",
        );
        assert.equal(
          await dialog.locator(".modal-subtitle").innerText(),
          "Reordered by energy rating. Nothing is changed until you apply it. 1 unrated track(s) appended at the end — run Scan to include them in the arc.",
        );
        const shown = async () => {
          const t = await dialog.locator(".harmonize-title").allInnerTexts();
          assert.equal(t.at(-1), "Unrated");
          assert.equal(await dialog.locator(".harmonize-meta").last().innerText(), "—");
          return t.slice(0, -1).map((x) => energies.get(x));
        };
        const peak = await shown();
        const top = peak.indexOf(Math.max(...peak));
        assert.deepEqual(
          peak.slice(0, top + 1),
          [...peak.slice(0, top + 1)].sort((a, b) => a - b),
        );
        assert.deepEqual(
          peak.slice(top),
          [...peak.slice(top)].sort((a, b) => b - a),
        );
        const fills = await dialog
          .locator(".energy-arc-fill")
          .evaluateAll((fs) => fs.map((f) => f.style.height));
        assert.equal(fills.at(-1), "0%");
        assert.ok(fills.includes("100%"));

        for (const [label, shape, sort] of [
          ["Build", "build", (a, b) => a - b],
          ["Cool-down", "coolDown", (a, b) => b - a],
        ]) {
          const asked = s.callsOf("energy_arc_preview").length;
          const release = s.hold("energy_arc_preview");
          await picker.filter({ hasText: label }).click();
          await s.waitForCalls(() => s.callsOf("energy_arc_preview").length === asked + 1);
          assert.equal(s.callsOf("energy_arc_preview").at(-1).args.shape, shape);
          // The picker waits for the answer, already marking the new shape.
          assert.equal(await picker.first().isDisabled(), true);
          assert.equal(await picker.filter({ hasText: label }).getAttribute("class"), "active");
          release();
          await page.waitForFunction(
            () => !document.querySelector(".arc-shape-picker button")?.disabled,
          );
          const order = await shown();
          assert.deepEqual(order, [...order].sort(sort), label);
        }
        await s.screenshot("library-energy-arc");

        // The backdrop cancels; the next crate's arc starts from the last shape.
        await page.locator(".modal-backdrop").click({ position: { x: 5, y: 5 } });
        await dialog.waitFor({ state: "detached" });
        await page.locator(".sb-item", { hasText: "Empty" }).click();
        await page.locator(".empty", { hasText: '"Empty" is empty.' }).waitFor();
        await page.getByText("⚡ Energy Arc").click();
        await page
          .locator(".banner.err", {
            hasText: "Energy-arc planning failed: This crate has no tracks to plan an arc for.",
          })
          .waitFor();
        assert.equal(s.callsOf("energy_arc_preview").at(-1).args.shape, "coolDown");
        assert.equal(await dialog.count(), 0);
        const before = await h.call("playlist_tracks", { playlistId: await crateId(h, "Arc") });
        assert.deepEqual(
          before.map((r) => r.title),
          ["Unrated", "E4", "E0", "E2", "E1", "E3"],
        );
      },
    );
  });
});

describe("recorded sets", () => {
  it("opens a recorded set from the sidebar and removes a play", async () => {
    await withPage(
      async (h) => {
        await importTracks(h, [track(1, { title: "Played One", artist: null })]);
        const id = (await h.call("search_tracks", { query: "" })).rows[0].id;
        const setId = await h.call("start_recording", { name: "Friday" });
        await h.call("add_manual_recorded_play", { setId, trackId: id, playedAtMs: 1765915200000 });
        await h.call("stop_recording", { setId });
        await h.call("start_recording", { name: null });
      },
      async (s) => {
        const { page } = s;
        await page.locator(".sb-tabs button", { hasText: "Recorded" }).click();
        // The sets and the counts as the page has them once its answers are in.
        await page.locator(".sidebar .sb-item", { hasText: "Friday" }).waitFor();
        await s.settled();
        assert.deepEqual(await page.locator(".sidebar .sb-item").allInnerTexts(), [
          "▤ All Tracks\n1",
          "⏺ Untitled set\n0",
          "Friday\n1",
        ]);
        await page.locator(".sb-item", { hasText: "Friday" }).click();
        const dialog = page.locator(".modal.harmonize-modal");
        await dialog.waitFor();
        assert.equal(await dialog.locator(".modal-title").innerText(), "Friday");
        assert.match(await dialog.locator(".modal-subtitle").innerText(), / · 1 track$/);
        const row = dialog.locator(".harmonize-row");
        assert.equal(await row.locator(".harmonize-title").innerText(), "Played One");
        assert.equal(await row.locator(".harmonize-artist").innerText(), "Unknown Artist");
        assert.match(await row.locator(".harmonize-meta").first().innerText(), /^\d\d:\d\d/);
        assert.equal(
          await row.locator(".harmonize-meta", { hasText: "manual" }).getAttribute("title"),
          "Added by hand, not captured live",
        );
        await s.screenshot("library-recorded-set");
        await row.locator(".load-deck", { hasText: "×" }).click();
        await dialog
          .locator(".empty", { hasText: "Nothing recorded (or everything's been removed)." })
          .waitFor();
        assert.match(await dialog.locator(".modal-subtitle").innerText(), / · 0 tracks$/);
        await page
          .locator(".sb-item", { hasText: "Friday" })
          .locator(".n", { hasText: "0" })
          .waitFor();
        await dialog.getByRole("button", { name: "Close" }).click();
        await dialog.waitFor({ state: "detached" });

        await page.locator(".sb-item", { hasText: "Untitled set" }).click();
        await dialog.waitFor();
        assert.match(
          await dialog.locator(".modal-subtitle").innerText(),
          / · 0 tracks · recording now$/,
        );
        await page.locator(".modal-backdrop").click({ position: { x: 5, y: 5 } });
        await dialog.waitFor({ state: "detached" });
      },
    );
  });
});

describe("loading rows onto decks", () => {
  it("loads by the A and B actions, and by double-click onto the deck the status picks", async () => {
    const h = new Harness();
    try {
      writeWav(h.path("a.wav"), { seconds: 20 });
      const at = { volumeKey: "letter:M", relPath: "a.wav" };
      await importTracks(h, [track(1, { title: "Loadable", location: at, durationMs: 20000 })]);
      const id = (await h.call("search_tracks", { query: "" })).rows[0].id;
      const s = await openPage(h);
      try {
        const { page } = s;
        const row = page.locator(ROWS, { hasText: "Loadable" });
        const loads = () => s.callsOf("load_track").map((c) => [c.args.deck, c.args.trackId]);
        assert.equal(await row.getAttribute("title"), "Double-click to load onto a deck");
        await row.locator(".load-deck", { hasText: "B" }).click();
        await s.waitForCalls(() => loads().length === 1);
        await row.dblclick();
        await s.waitForCalls(() => loads().length === 2);
        assert.deepEqual(loads(), [
          [1, id],
          [0, id],
        ]);
        // Deck A playing and B not: a double-click goes to B.
        while (!(await h.call("deck_status", { deck: 0 })).loaded) await page.waitForTimeout(20);
        await h.call("play_deck", { deck: 0 });
        // The page learns it from a poll that went out after the play.
        const played = s.calls.length;
        await s.waitForCalls((c) =>
          c
            .slice(played)
            .some(
              (x) =>
                x.cmd === "deck_status" && x.args.deck === 0 && x.replied && x.reply.ok.playing,
            ),
        );
        await s.settled();
        await row.dblclick();
        await s.waitForCalls(() => loads().length === 3);
        assert.deepEqual(loads().at(-1), [1, id]);
      } finally {
        await s.close();
      }
    } finally {
      await h.close();
    }
  });

  it("a press acts on the track it began on: a refresh before the release loads nothing", async () => {
    const h = new Harness();
    try {
      writeWav(h.path("a.wav"), { seconds: 5, rate: 8000 });
      const at = { volumeKey: "letter:M", relPath: "a.wav" };
      await importTracks(h, [
        track(1, { title: "Alpha", location: at, durationMs: 5000 }),
        track(2, { title: "Beta", location: at, durationMs: 5000 }),
      ]);
      const ids = {};
      for (const r of (await h.call("search_tracks", { query: "" })).rows) ids[r.title] = r.id;
      const s = await openPage(h);
      try {
        const { page } = s;
        const search = page.locator(".search-wrap input");
        const loads = () => s.callsOf("load_track").map((c) => [c.args.deck, c.args.trackId]);
        // The title in the table's first place, and the middle of its "A" or its title.
        const first = () =>
          page.evaluate(
            () =>
              document.querySelector('.table-scroll tbody tr[aria-rowindex="2"]')?.cells[1]
                .textContent,
          );
        const showsFirst = (title) =>
          page.waitForFunction(
            (t) =>
              document.querySelector('.table-scroll tbody tr[aria-rowindex="2"]')?.cells[1]
                .textContent === t,
            title,
          );
        const middle = async (selector) => {
          const box = await page
            .locator('.table-scroll tbody tr[aria-rowindex="2"]')
            .locator(selector)
            .first()
            .boundingBox();
          return [box.x + box.width / 2, box.y + box.height / 2];
        };
        // Each case starts with the whole library listed and ends with one
        // ordinary click on the first row's "A", whose load closes it: the
        // loads before it are the case's own.
        const cases = [
          {
            name: "a press on A, a search that puts Beta in its place, the release",
            async act() {
              await page.mouse.move(...(await middle('.load-deck[title="Load to Deck A"]')));
              await page.mouse.down();
              await search.fill("Beta");
              await showsFirst("Beta");
              await page.mouse.up();
            },
            loads: [],
          },
          {
            name: "the same press held over the polls, with no refresh",
            async act() {
              await page.mouse.move(...(await middle('.load-deck[title="Load to Deck A"]')));
              await page.mouse.down();
              const polls = s.callsOf("deck_status").length;
              await s.waitForCalls(() => s.callsOf("deck_status").length >= polls + 4);
              assert.equal(await first(), "Alpha");
              await page.mouse.up();
            },
            loads: [[0, ids.Alpha]],
          },
          {
            name: "a double-click whose second press comes after the refresh",
            async act() {
              await page.mouse.move(...(await middle("td:nth-child(2)")));
              await page.mouse.down({ clickCount: 1 });
              await page.mouse.up({ clickCount: 1 });
              await search.fill("Beta");
              await showsFirst("Beta");
              await page.mouse.down({ clickCount: 2 });
              await page.mouse.up({ clickCount: 2 });
            },
            loads: [],
          },
          {
            name: "a double-click whose release comes after the refresh",
            async act() {
              await page.mouse.move(...(await middle("td:nth-child(2)")));
              await page.mouse.down({ clickCount: 1 });
              await page.mouse.up({ clickCount: 1 });
              await page.mouse.down({ clickCount: 2 });
              await search.fill("Beta");
              await showsFirst("Beta");
              await page.mouse.up({ clickCount: 2 });
            },
            loads: [],
          },
          {
            name: "a double-click with no refresh",
            async act() {
              await page.mouse.move(...(await middle("td:nth-child(2)")));
              await page.mouse.dblclick(...(await middle("td:nth-child(2)")));
            },
            loads: [[0, ids.Alpha]],
          },
        ];
        for (const c of cases) {
          await search.fill("");
          await showsFirst("Alpha");
          await page.waitForFunction(
            () =>
              document.querySelector(".table-scroll table")?.getAttribute("aria-rowcount") === "3",
          );
          await s.settled();
          const before = loads().length;
          await c.act();
          // The closing click, on what the first place shows by then.
          const closing = ids[await first()];
          await page
            .locator('.table-scroll tbody tr[aria-rowindex="2"] .load-deck[title="Load to Deck A"]')
            .click();
          await s.waitForCalls(() => loads().length - before > c.loads.length);
          await s.settled();
          assert.deepEqual(loads().slice(before), [...c.loads, [0, closing]], c.name);
        }
      } finally {
        await s.close();
      }
    } finally {
      await h.close();
    }
  });
});
