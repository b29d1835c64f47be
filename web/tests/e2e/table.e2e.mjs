// The track table's row pool on a real native side: a step within a row changes
// nothing, a scroll step changes only the rows newly drawn, in the elements of
// the rows it let go, a new answer redraws the rows in view in their own
// elements and the rest after them, and a title of megabytes is drawn cut
// while its tooltip keeps all of it.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { importTracks, track } from "./fixtures.mjs";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const ROW_PX = 32;

async function withPage(setup, body) {
  const h = new Harness({ audio: false });
  try {
    await setup(h);
    const s = await openPage(h);
    try {
      await body(s, h);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  } finally {
    await h.close();
  }
}

// Scrolls the table `px` below the top of row `row` and waits until that row
// is drawn, and the rows around it.
function scrollTo(page, row, px = 0) {
  return page.evaluate(
    async ([row, px]) => {
      const sc = document.querySelector(".table-scroll");
      const table = sc.querySelector("table");
      const head = table.tHead.getBoundingClientRect().height;
      sc.scrollTop = head + row * 32 + px;
      const count = Number(table.getAttribute("aria-rowcount")) - 1;
      const last = Math.min(count - 1, Math.floor((sc.scrollTop - head + sc.clientHeight) / 32));
      const drawn = () =>
        [row, last].every((i) => table.querySelector(`tr[aria-rowindex="${i + 2}"]`));
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
      for (let i = 0; i < 300 && !drawn(); i++) await frame();
      // The rows around the view follow a batch a frame: until they stay.
      const rows = () =>
        [...table.querySelectorAll("tbody tr")]
          .map((tr) => tr.getAttribute("aria-rowindex"))
          .join();
      for (let i = 0, same = 0, was = rows(); i < 300 && same < 3; i++) {
        await frame();
        const now = rows();
        same = now === was ? same + 1 : 0;
        was = now;
      }
    },
    [row, px],
  );
}

// The rows drawn, by their position in the list.
const drawnRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".table-scroll tbody tr")].map(
      (tr) => Number(tr.getAttribute("aria-rowindex")) - 2,
    ),
  );

// Records which rows change (by the row they showed before) until `stop()`.
function watchRows(page) {
  return page.evaluate(() => {
    const body = document.querySelector(".table-scroll tbody");
    window.__changed = new Set();
    window.__added = 0;
    window.__watch?.disconnect();
    window.__watch = new MutationObserver((records) => {
      for (const r of records) {
        if (r.target === body) {
          window.__added += r.addedNodes.length + r.removedNodes.length;
          continue;
        }
        const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        const tr = node?.closest("tr");
        if (tr) window.__changed.add(tr);
      }
    });
    window.__watch.observe(body, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
}

const changedRows = (page) =>
  page.evaluate(() => {
    window.__watch.disconnect();
    return { changed: window.__changed.size, added: window.__added };
  });

describe("the track table's row pool", () => {
  it("a scroll step changes only the rows it draws anew, in the elements of the rows it let go", async () => {
    const tracks = [];
    for (let i = 1; i <= 3000; i++) tracks.push(track(i));
    await withPage(
      (h) =>
        importTracks(h, tracks, [
          {
            name: "Long",
            kind: "list",
            tracks: tracks.map((t) => ({ rekordboxId: t.rekordboxId })),
          },
        ]),
      async (s) => {
        const { page } = s;
        await page.locator(".sb-item", { hasText: "Long" }).click();
        await page.waitForFunction(
          () =>
            document.querySelector(".table-scroll table")?.getAttribute("aria-rowcount") === "3001",
        );
        const start = 1000;
        await scrollTo(page, start);
        const pool = await page.locator(".table-scroll tbody tr").count();
        assert.ok(pool > 10 && pool < 100, `${pool} row elements`);

        // Within one row: nothing changes.
        await watchRows(page);
        await scrollTo(page, start, ROW_PX / 2);
        assert.deepEqual(await changedRows(page), { changed: 0, added: 0 });

        // Steps of 1, 4, 10 and 60 rows down, then up, after a jump: each changes
        // only the rows it draws anew, in the elements of the rows it let go, and
        // draws at least the rows it brings into view.
        let at = start;
        for (const step of [1, 4, 10, 60, -4, -10]) {
          const was = new Set(await drawnRows(page));
          await watchRows(page);
          at += step;
          await scrollTo(page, at);
          const { changed, added } = await changedRows(page);
          const now = await drawnRows(page);
          const entering = now.filter((i) => !was.has(i)).length;
          assert.equal(added, 0, `a step of ${step} rows added or removed row elements`);
          assert.equal(changed, entering, `a step of ${step} rows changed ${changed}`);
          assert.ok(entering > 0, `a step of ${step} rows drew no new rows`);
          assert.equal(now.length, pool, `after a step of ${step} rows ${now.length} are drawn`);
        }
        // A jump past every row drawn draws its view, then the rest of the pool.
        at -= 300;
        await scrollTo(page, at);
        assert.equal((await drawnRows(page)).length, pool);

        // The rows in view are the right ones, in order, where they belong.
        const view = await page.evaluate(() => {
          const sc = document.querySelector(".table-scroll");
          const r = sc.getBoundingClientRect();
          return [...sc.querySelectorAll("tbody tr")]
            .map((tr) => ({ top: tr.getBoundingClientRect().top, title: tr.cells[1].textContent }))
            .filter((x) => x.top >= r.top + 30 && x.top < r.bottom - 32)
            .sort((a, b) => a.top - b.top);
        });
        for (let i = 1; i < view.length; i++) {
          assert.equal(view[i].top - view[i - 1].top, ROW_PX);
          const n = Number(view[i - 1].title.slice(6));
          assert.equal(view[i].title, `Track ${String(n + 1).padStart(5, "0")}`);
        }
      },
    );
  });

  it("a new answer redraws the rows in view in their own elements, and the rest after them", async () => {
    const tracks = [];
    for (let i = 1; i <= 600; i++) tracks.push(track(i, { genre: i % 2 ? "House" : "Techno" }));
    await withPage(
      (h) => importTracks(h, tracks),
      async (s) => {
        const { page } = s;
        await page.locator(".load-more", { hasText: "of 600" }).waitFor();
        await scrollTo(page, 0);
        const before = await page.evaluate(() => {
          const rows = [...document.querySelectorAll(".table-scroll tbody tr")];
          rows.forEach((tr) => (tr.__mark = Number(tr.getAttribute("aria-rowindex"))));
          const sc = document.querySelector(".table-scroll");
          return { pool: rows.length, inView: Math.ceil(sc.clientHeight / 32) };
        });
        await page.locator(".search-wrap input").fill("techno");
        await page.locator(".load-more", { hasText: "of 300" }).waitFor();
        await page.waitForFunction(
          () =>
            document.querySelector(".table-scroll tbody tr td:nth-child(2)")?.textContent ===
            "Track 00002",
        );
        await scrollTo(page, 0);
        const after = await page.evaluate(() =>
          [...document.querySelectorAll(".table-scroll tbody tr")].map((tr) => ({
            row: Number(tr.getAttribute("aria-rowindex")),
            mark: tr.__mark ?? 0,
          })),
        );
        assert.equal(after.length, before.pool);
        const inView = after.filter((r) => r.row - 2 < before.inView);
        assert.ok(
          inView.length >= before.inView && inView.every((r) => r.mark === r.row),
          `rows in view in other elements: ${JSON.stringify(inView)}`,
        );
      },
    );
  });

  it("draws a few hundred characters of a title of 5 MB; its tooltip keeps all of it", async () => {
    const huge = "Forever " + "and ever ".repeat((5 * 1024 * 1024) / 9);
    await withPage(
      (h) =>
        importTracks(h, [
          track(1, { title: huge, artist: "B".repeat(1000) }),
          track(2, { title: "Short" }),
        ]),
      async (s) => {
        const { page } = s;
        await page.locator(".table-scroll tbody tr", { hasText: "Short" }).waitFor();
        const cells = await page.evaluate(() =>
          [...document.querySelectorAll(".table-scroll tbody tr")].map((tr) => ({
            row: tr.title,
            cells: [1, 2, 3].map((i) => ({
              chars: tr.cells[i].textContent.length,
              end: tr.cells[i].textContent.slice(-1),
              tooltip: tr.cells[i].getAttribute("title")?.length ?? null,
            })),
          })),
        );
        const [first, second] = cells;
        assert.equal(first.cells[0].chars, 301);
        assert.equal(first.cells[0].end, "…");
        assert.equal(first.cells[0].tooltip, huge.length);
        assert.deepEqual(first.cells[1], { chars: 301, end: "…", tooltip: 1000 });
        // Text that fits has no tooltip of its own: the row's shows.
        assert.equal(first.cells[2].tooltip, null);
        assert.deepEqual(
          second.cells.map((c) => c.tooltip),
          [null, null, null],
        );
        assert.equal(second.row, "Double-click to load onto a deck");
      },
    );
  });
});
