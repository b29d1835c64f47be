// The track table in the real window at 1280 x 800, 1024 x 700 and 1600 x 1000,
// on a library of long real-world titles, artists and genres and one title of
// 200,000 characters: the table fits its area with no sideways scroll bar, text
// cells end in an ellipsis at 280 px and never wrap, the actions column is
// whole and its links take clicks, the load-more line takes a click, and the
// scroll bars of the table and of the overflowing top bar are thin and dark.
// Then, on 5,000 tracks in one crate: after a search and after jumps into the
// crate, the rows in view are the list's own, in order, with no gap.
// Keeps build/e2e-artifacts/table-<width>.png.
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { onDriveQ, payload, track } from "../e2e/fixtures.mjs";
import { decodePng } from "./png.mjs";
import { artifacts, check, expect, inWindow, report, resizeTo } from "./suite.mjs";

const TRACKS = 450;
const HUGE = 200000;
const CELL_CHARS = 300;
const ROW_PX = 32;

const TITLES = [
  "Strings of Life (Derrick May Remastered Extended Version) [Transmat Classics Edition]",
  "Hold Me Close — Tonight We Dance Until the Morning Light (Original Extended Mix)",
  "Lost in the Echoes of an Empty Warehouse (Dub Mix) [feat. The Midnight Choir]",
  "Música Para Las Horas Perdidas Entre Dos Ciudades (Club Edit)",
  "Won't Stop Till We Get There (Kerri Chandler's Kaoz 6:23 Dub Reprise)",
  "The Sky Above the Port Was the Colour of Television Tuned to a Dead Channel",
];
const ARTISTS = [
  "Kerri Chandler, Jerome Sydenham & Dennis Ferrer feat. Joe Claussell",
  "Moodymann vs. Theo Parrish & Marcellus Pittman",
  "Âme & Dixon present Innervisions Orchestra",
  "DJ Koze",
];
const GENRES = ["Melodic House & Techno / Indie Dance / Nu Disco", "Deep House", "Afro House"];
const KEYS = ["F#m", "Ebm", "12A", "C#", "Am", null];

function collection() {
  const tracks = [];
  for (let i = 1; i <= TRACKS; i++) {
    tracks.push(
      track(i, {
        // The longest sorts first, so it is in view at the top.
        title:
          i === 1
            ? "A" + "n endless title ".repeat(HUGE / 16).slice(0, HUGE - 1)
            : `${TITLES[i % TITLES.length]} ${i}`,
        artist: ARTISTS[Math.floor(i / 6) % ARTISTS.length],
        genre: GENRES[Math.floor(i / 6) % GENRES.length],
        durationMs: i % 7 === 0 ? 4354000 : 312000 + i * 997,
        bpm: i % 9 === 0 ? null : 118 + (i % 13) + 0.5,
        key: KEYS[Math.floor(i / 6) % KEYS.length],
        ...onDriveQ(`Music/track-${i}.mp3`),
      }),
    );
  }
  return payload(tracks, [], "table-window.xml");
}

// Everything the checks read, in one step inside the page.
function measure() {
  const scroller = document.querySelector(".table-scroll");
  const s = scroller.getBoundingClientRect();
  const clientRight = s.left + scroller.clientLeft + scroller.clientWidth;
  const clientBottom = s.top + scroller.clientTop + scroller.clientHeight;
  const head = scroller.querySelector("thead").getBoundingClientRect();
  const inView = [...scroller.querySelectorAll("tbody tr")]
    .map((tr) => ({ tr, r: tr.getBoundingClientRect() }))
    .filter(({ r }) => r.top >= head.bottom - 1 && r.bottom <= clientBottom + 1)
    .sort((a, b) => a.r.top - b.r.top);
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
  };
  const hit = (el) => {
    const r = el.getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
  };
  const topbar = document.querySelector(".topbar");
  const t = topbar.getBoundingClientRect();
  return {
    inner: [window.innerWidth, window.innerHeight],
    scroller: {
      left: s.left,
      top: s.top,
      right: s.right,
      bottom: s.bottom,
      clientRight,
      clientBottom,
      scrollWidth: scroller.scrollWidth,
      clientWidth: scroller.clientWidth,
      bar: scroller.offsetWidth - scroller.clientWidth - scroller.clientLeft * 2,
    },
    headBottom: head.bottom,
    table: rect(scroller.querySelector("table")),
    rows: inView.map(({ tr, r }) => ({
      top: r.top,
      height: r.height,
      text: [1, 2, 3].map((i) => {
        const td = tr.cells[i];
        const style = window.getComputedStyle(td);
        return {
          ...rect(td),
          chars: td.textContent.length,
          tooltip: td.title.length,
          cut: td.scrollWidth > td.clientWidth,
          oneLine: td.scrollHeight <= td.clientHeight + 1,
          ellipsis:
            style.textOverflow === "ellipsis" &&
            style.whiteSpace === "nowrap" &&
            style.overflowX === "hidden",
        };
      }),
      actions: rect(tr.cells[8]),
      links: [...tr.cells[8].querySelectorAll("span")].map((a) => ({
        text: a.textContent,
        ...rect(a),
        hit: hit(a),
      })),
    })),
    more: (() => {
      const m = document.querySelector(".load-more");
      return m ? { text: m.textContent, ...rect(m) } : null;
    })(),
    topbar: {
      left: t.left,
      top: t.top,
      right: t.right,
      bottom: t.bottom,
      scrollWidth: topbar.scrollWidth,
      clientWidth: topbar.clientWidth,
      clientHeight: topbar.clientHeight,
      bar: topbar.offsetHeight - topbar.clientHeight - topbar.clientTop * 2,
    },
  };
}

const lum = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

// A scroll bar's strip in the screenshot: dark throughout (GTK's own are white
// and outlined), with a thumb that stands out from its lane.
function barPixels(img, x0, x1, y0, y1) {
  let brightest = 0;
  const shades = new Set();
  for (let y = Math.ceil(y0); y < Math.floor(y1); y++) {
    for (let x = Math.ceil(x0); x < Math.floor(x1); x++) {
      const p = img.at(x, y);
      brightest = Math.max(brightest, lum(p));
      shades.add(Math.round(lum(p) / 6));
    }
  }
  return { brightest, shades: shades.size };
}

async function atSize(browser, width, height) {
  const size = `${width} x ${height}`;
  await check(`${size}: the view is resized`, () => resizeTo(browser, width, height));
  // Back to the first page of all tracks, scrolled to the top.
  await browser.execute(() => {
    document.querySelector(".table-scroll").scrollTop = 0;
  });
  await browser.waitUntil(
    () => browser.execute(() => !!document.querySelector(".table-scroll tr[aria-rowindex='2']")),
    { timeoutMsg: "the first row is not drawn at the top" },
  );
  await browser.executeAsync((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done())),
  );
  const m = await browser.execute(measure);
  const png = Buffer.from(await browser.takeScreenshot(), "base64");
  await mkdir(artifacts, { recursive: true });
  await writeFile(join(artifacts, `table-${width}.png`), png);
  const img = decodePng(png);

  await check(`${size}: the table fits its area, with no sideways scroll`, () => {
    const s = m.scroller;
    expect(s.scrollWidth <= s.clientWidth, `the area scrolls ${s.scrollWidth} in ${s.clientWidth}`);
    expect(
      m.table.right <= s.clientRight + 0.5,
      `table ends at ${m.table.right} > ${s.clientRight}`,
    );
    expect(m.rows.length >= 5, `${m.rows.length} rows in view`);
  });

  await check(`${size}: text cells end in an ellipsis at 280 px and never wrap`, () => {
    let cut = 0;
    for (const row of m.rows) {
      expect(Math.abs(row.height - ROW_PX) < 0.5, `a row is ${row.height} px high`);
      for (const cell of row.text) {
        expect(cell.width <= 280.5, `a cell is ${cell.width} px wide`);
        expect(cell.right <= m.scroller.clientRight + 0.5, `a cell ends at ${cell.right}`);
        expect(cell.oneLine, "a cell wraps");
        expect(cell.ellipsis, "a cell is not cut with an ellipsis");
        if (cell.cut) cut++;
      }
    }
    expect(cut > 0, "no cell is long enough to be cut: the fixture is too short");
    if (width >= 1600) {
      const widest = Math.max(...m.rows.flatMap((r) => r.text.map((c) => c.width)));
      expect(widest >= 279.5, `at ${size} the widest text cell is ${widest} px`);
    }
  });

  await check(`${size}: a cell draws a few hundred characters of a huge title`, () => {
    const first = m.rows[0].text[0];
    expect(first.chars <= CELL_CHARS + 1, `the cell draws ${first.chars} characters`);
    expect(first.tooltip === HUGE, `its tooltip holds ${first.tooltip} characters`);
  });

  await check(`${size}: the actions column is whole and its links take the pointer`, () => {
    for (const row of m.rows) {
      const a = row.actions;
      expect(Math.abs(a.width - 62) < 0.5, `the actions column is ${a.width} px wide`);
      expect(a.right <= m.scroller.clientRight + 0.5, `it ends at ${a.right}`);
      const texts = row.links.map((l) => l.text).join("");
      expect(texts === "AB" || texts === "AB≈", `the links read ${JSON.stringify(texts)}`);
      for (const l of row.links) {
        expect(l.left >= a.left && l.right <= a.right, `"${l.text}" overflows its cell`);
        expect(l.hit, `"${l.text}" is covered at its centre`);
      }
    }
  });

  await check(`${size}: the table's scroll bar is thin and dark`, () => {
    const s = m.scroller;
    expect(s.bar >= 1 && s.bar <= 10, `the table's scroll bar is ${s.bar} px wide`);
    const px = barPixels(img, s.clientRight, s.right, m.headBottom, s.clientBottom);
    expect(px.brightest < 110, `its brightest pixel has luminance ${px.brightest.toFixed(0)}`);
    expect(px.shades >= 2, "no thumb shows in it");
  });

  // At 1280 px and below the top bar's content is wider than the window.
  await check(`${size}: the top bar scrolls sideways with a thin dark bar`, () => {
    const t = m.topbar;
    if (width > 1280) {
      expect(t.scrollWidth <= t.clientWidth, `the top bar overflows at ${size}`);
      return;
    }
    expect(
      t.scrollWidth > t.clientWidth,
      `the top bar fits (${t.scrollWidth} in ${t.clientWidth})`,
    );
    expect(t.bar >= 1 && t.bar <= 10, `the top bar's scroll bar is ${t.bar} px high`);
    const barTop = t.top + t.clientHeight;
    const px = barPixels(img, t.left, t.right, barTop, barTop + t.bar);
    expect(px.brightest < 110, `its brightest pixel has luminance ${px.brightest.toFixed(0)}`);
    expect(px.shades >= 2, "no thumb shows in it");
  });

  await check(
    `${size}: scrolled, the head stays on top and the rows in view are drawn`,
    async () => {
      await browser.execute(() => {
        document.querySelector(".table-scroll").scrollTop = 100 * 32 + 7;
      });
      // Two frames: the rows entering are drawn in the frame that scrolls.
      await browser.executeAsync((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => done())),
      );
      const seen = await browser.execute(() => {
        const sc = document.querySelector(".table-scroll");
        const s = sc.getBoundingClientRect();
        const head = sc.querySelector("thead").getBoundingClientRect();
        const rows = [...sc.querySelectorAll("tbody tr")].map((tr) => tr.getBoundingClientRect());
        // Every 8 px of the view below the head is covered by a drawn row.
        const gaps = [];
        for (let y = head.bottom + 1; y < s.top + sc.clientHeight - 1; y += 8) {
          if (!rows.some((r) => r.top <= y && r.bottom > y)) gaps.push(Math.round(y - s.top));
        }
        return { headTop: head.top - s.top, gaps };
      });
      await browser.execute(() => {
        document.querySelector(".table-scroll").scrollTop = 0;
      });
      expect(Math.abs(seen.headTop) < 0.5, `the head is ${seen.headTop} px below the area's top`);
      expect(seen.gaps.length === 0, `no row drawn at ${JSON.stringify(seen.gaps)} px`);
    },
  );

  await check(
    `${size}: scrolled down to the end and back up in steps of 120 px, each frame shows its rows`,
    async () => {
      // Each step scrolls, and the next frame's callback (after the scroll
      // event) reads the rows the view shows.
      const step = (by, rowPx, done) => {
        const sc = document.querySelector(".table-scroll");
        sc.scrollTop = by === null ? 0 : sc.scrollTop + by;
        requestAnimationFrame(() => {
          const s = sc.getBoundingClientRect();
          const head = sc.querySelector("thead").getBoundingClientRect();
          const body = sc.querySelector("tbody").getBoundingClientRect();
          const rows = [...sc.querySelectorAll("tbody tr")].map((tr) => ({
            r: tr.getBoundingClientRect(),
            index: Number(tr.getAttribute("aria-rowindex")),
          }));
          const bad = [];
          const end = Math.min(s.top + sc.clientHeight - 1, body.bottom);
          for (let y = head.bottom + 1; y < end; y += 8) {
            const at = rows.find(({ r }) => r.top <= y && r.bottom > y);
            // The row under y is the one at its offset in the body.
            const want = Math.floor((y - body.top) / rowPx) + 2;
            if (!at || at.index !== want)
              bad.push({ scrollTop: sc.scrollTop, y: Math.round(y - s.top), want, at: at?.index });
          }
          const bottom = sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 1;
          done({ bad: bad.slice(0, 3), top: sc.scrollTop, bottom });
        });
      };
      let seen = await browser.executeAsync(step, null, ROW_PX);
      const wrong = [...seen.bad];
      while (wrong.length === 0 && !seen.bottom) {
        seen = await browser.executeAsync(step, 120, ROW_PX);
        wrong.push(...seen.bad);
      }
      while (wrong.length === 0 && seen.top > 0) {
        seen = await browser.executeAsync(step, -120, ROW_PX);
        wrong.push(...seen.bad);
      }
      expect(wrong.length === 0, `rows shown wrongly: ${JSON.stringify(wrong)}`);
    },
  );

  await check(
    `${size}: a banner shown and dismissed above the table draws none of its rows again`,
    async () => {
      // Recording's start and stop each report in the banner and touch no row.
      await browser.execute(() => {
        window.__rowChanges = [];
        window.__rowWatch = new MutationObserver((m) => window.__rowChanges.push(...m));
        window.__rowWatch.observe(document.querySelector(".table-scroll tbody"), {
          subtree: true,
          childList: true,
          characterData: true,
          attributes: true,
        });
      });
      const viewPx = () =>
        browser.execute(() => document.querySelector(".table-scroll").clientHeight);
      const before = await viewPx();
      const heights = [];
      for (const [button, text] of [
        ["⏺ Record set", "Recording started"],
        ["⏹ Stop Recording", "Recording stopped."],
      ]) {
        await browser.$(`button=${button}`).click();
        const banner = await browser.$(`.banner*=${text}`);
        await banner.waitForExist({ timeoutMsg: `no banner "${text}"` });
        await browser.executeAsync((done) =>
          requestAnimationFrame(() => requestAnimationFrame(() => done())),
        );
        heights.push(await viewPx());
        await banner.click();
        await banner.waitForExist({ reverse: true, timeoutMsg: "the banner stayed" });
        await browser.executeAsync((done) =>
          requestAnimationFrame(() => requestAnimationFrame(() => done())),
        );
        heights.push(await viewPx());
      }
      const changes = await browser.execute(() => {
        window.__rowWatch.disconnect();
        return window.__rowChanges.length;
      });
      expect(
        heights[0] < before && heights[1] === before,
        `the table's view was ${before} px, then ${JSON.stringify(heights)}`,
      );
      expect(changes === 0, `${changes} changes to the drawn rows`);
    },
  );

  await check(`${size}: a click on "≈" shows the compatible tracks`, async () => {
    const link = await browser.$(".table-scroll tbody tr .similar-link");
    await link.click();
    const header = await browser.$(".crate-header*=Compatible with");
    await header.waitForExist({ timeoutMsg: "no compatible-tracks header" });
    await browser.$(".crate-header .header-link").click();
    await header.waitForExist({ reverse: true, timeoutMsg: "the header stayed" });
  });

  await check(`${size}: the load-more line takes a click`, async () => {
    const more = await browser.$(".load-more");
    await more.waitForExist({ timeoutMsg: "no load-more line" });
    expect(
      (await more.getText()) === `Showing 200 of ${TRACKS} — load more`,
      `the line reads ${JSON.stringify(await more.getText())}`,
    );
    await more.click();
    await browser.waitUntil(async () => (await more.getText()).startsWith("Showing 400 of"), {
      timeoutMsg: `after the click the line reads ${JSON.stringify(await more.getText())}`,
    });
    // Back to the first page for the next size.
    await browser.$(".sb-item*=All Tracks").click();
    await browser.waitUntil(async () => (await more.getText()).startsWith("Showing 200 of"), {
      timeoutMsg: "All Tracks did not return to the first page",
    });
  });
}

await inWindow(
  "the track table in the window",
  [{ cmd: "import_collection", args: { payload: collection() } }],
  async (browser) => {
    await browser.$(".table-scroll tbody tr").waitForExist({
      timeoutMsg: "the table never showed",
    });
    await browser.waitUntil(async () => (await browser.$(".load-more").isExisting()) === true, {
      timeoutMsg: "the first page never showed its load-more line",
    });
    for (const [w, h] of [
      [1280, 800],
      [1024, 700],
      [1600, 1000],
    ]) {
      await atSize(browser, w, h);
    }
  },
);
// A library of 5,000 tracks in a crate of all of them, listed in the crate in
// the reverse of their titles' order, so a row's place shows whose it is.
const CRATE_TRACKS = 5000;
const WORDS = ["Amber", "Bloom", "Cinder", "Drift"];
const crateTitle = (i) => `${WORDS[i % WORDS.length]} ${String(i).padStart(5, "0")}`;

function crateCollection() {
  const tracks = [];
  for (let i = 1; i <= CRATE_TRACKS; i++) tracks.push(track(i, { title: crateTitle(i) }));
  const crate = {
    name: "Big Set",
    kind: "list",
    tracks: tracks.map((t) => ({ rekordboxId: t.rekordboxId })).reverse(),
  };
  return payload(tracks, [crate], "big-crate.xml");
}

// The rows the view shows, top to bottom, once two frames have passed: each
// one's place in the list and title, and the px of the view no row covers.
function rowsShown(done) {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const sc = document.querySelector(".table-scroll");
      const s = sc.getBoundingClientRect();
      const head = sc.querySelector("thead").getBoundingClientRect();
      const body = sc.querySelector("tbody").getBoundingClientRect();
      const rows = [...sc.querySelectorAll("tbody tr")].map((tr) => ({
        r: tr.getBoundingClientRect(),
        index: Number(tr.getAttribute("aria-rowindex")) - 2,
        title: tr.cells[1].textContent,
      }));
      const shown = rows
        .filter(({ r }) => r.bottom > head.bottom + 1 && r.top < s.top + sc.clientHeight - 1)
        .sort((a, b) => a.r.top - b.r.top)
        .map(({ index, title }) => ({ index, title }));
      const gaps = [];
      const end = Math.min(s.top + sc.clientHeight - 1, body.bottom);
      for (let y = head.bottom + 1; y < end; y += 8) {
        if (!rows.some(({ r }) => r.top <= y && r.bottom > y)) gaps.push(Math.round(y - s.top));
      }
      done({ shown, gaps, scrollTop: sc.scrollTop });
    }),
  );
}

// Waits for the list's first row to read `title`.
function firstRowIs(browser, title, whose) {
  return browser.waitUntil(
    () =>
      browser.execute(
        (first) =>
          document.querySelector(".table-scroll tbody tr[aria-rowindex='2']")?.cells[1]
            .textContent === first,
        title,
      ),
    { timeoutMsg: `${whose} rows never showed` },
  );
}

// The rows shown are the list's, in order from the first in view, with no gap.
function expectRows(seen, titleAt, what) {
  expect(seen.gaps.length === 0, `${what}: no row drawn at ${JSON.stringify(seen.gaps)} px`);
  expect(seen.shown.length >= 5, `${what}: ${seen.shown.length} rows in view`);
  const first = seen.shown[0].index;
  const wrong = seen.shown.filter(
    (row, k) => row.index !== first + k || row.title !== titleAt(first + k),
  );
  expect(wrong.length === 0, `${what}: rows shown wrongly: ${JSON.stringify(wrong.slice(0, 3))}`);
}

await inWindow(
  "the track table's rows after a search and a jump into a big crate",
  [{ cmd: "import_collection", args: { payload: crateCollection() } }],
  async (browser) => {
    await browser
      .$(".table-scroll tbody tr")
      .waitForExist({ timeoutMsg: "the table never showed" });
    await check(
      "after a search, the rows in view are its first, in order, with no gap",
      async () => {
        await browser.$(".search-wrap input").setValue("cinder");
        // Titles of the answer in order: every fourth track from the third.
        const want = (k) => crateTitle(2 + 4 * k);
        await firstRowIs(browser, want(0), "the search's");
        expectRows(await browser.executeAsync(rowsShown), want, "after the search");
      },
    );

    await check(
      "after a jump to the middle of the 5,000-track crate, the rows in view are its own, in order, with no gap",
      async () => {
        // Emptied as a typed change is: the value set, then its input event.
        await browser.execute(() => {
          const input = document.querySelector(".search-wrap input");
          const value = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, "value");
          value.set.call(input, "");
          input.dispatchEvent(new window.Event("input", { bubbles: true }));
        });
        await browser.$(".sb-item*=Big Set").click();
        await browser.$(".crate-header*=Big Set").waitForExist({ timeoutMsg: "no crate header" });
        const want = (k) => crateTitle(CRATE_TRACKS - k);
        await firstRowIs(browser, want(0), "the crate's");
        for (const at of [0.5, 1, 0.25]) {
          await browser.execute((at) => {
            const sc = document.querySelector(".table-scroll");
            sc.scrollTop = Math.round((sc.scrollHeight - sc.clientHeight) * at);
          }, at);
          const seen = await browser.executeAsync(rowsShown);
          expectRows(seen, want, `scrolled to ${at * 100} % (${seen.scrollTop} px)`);
          if (at === 0.5) {
            const mid = seen.shown[0].index;
            expect(Math.abs(mid - CRATE_TRACKS / 2) < 40, `the middle shows row ${mid}`);
          }
        }
      },
    );
  },
);
report("table window");
