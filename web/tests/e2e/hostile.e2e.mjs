// The page under hostile input and hostile timing, through the real native side:
// whatever arrives and in whatever order, the page stays mounted, shows the table
// for the text in the search box, the right banner, and the library intact.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { importTracks, track } from "./fixtures.mjs";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const OPEN = "plugin:dialog|open";
const SEARCH = ".search-wrap input";
const bannerText = async (s) => {
  await s.page.waitForSelector(".banner");
  return (await s.page.locator(".banner").innerText()).replace(/ \(click to dismiss\)$/, "");
};
const statusHas = (s, t) =>
  s.page.waitForFunction((t) => document.querySelector(".statusbar")?.textContent?.includes(t), t);
// What the load-more line says now, without waiting for one.
const loadMoreText = (s) =>
  s.page.evaluate(() => document.querySelector(".load-more")?.innerText ?? "(no load-more line)");
const mounted = (s) => s.page.evaluate(() => document.querySelector(".app") !== null);

// A rekordbox export of `count` tracks; every `nightEvery`-th one is titled Night.
function collectionXml(count, nightEvery) {
  const out = ['<?xml version="1.0" encoding="UTF-8"?>', '<DJ_PLAYLISTS Version="1.0.0">'];
  out.push('  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>');
  out.push(`  <COLLECTION Entries="${count}">`);
  for (let i = 1; i <= count; i++) {
    const name = i % nightEvery === 0 ? `Night Drive ${i}` : `Imported ${i}`;
    out.push(
      `    <TRACK TrackID="x${i}" Name="${name}" Artist="Artist ${i % 97}" Genre="House" TotalTime="200" AverageBpm="124.00" Tonality="Am"/>`,
    );
  }
  out.push("  </COLLECTION>", "</DJ_PLAYLISTS>");
  return out.join("\n");
}

// True when no text anywhere in a value holds a lone surrogate.
function wellFormed(value) {
  if (typeof value === "string") return value.isWellFormed();
  if (value === null || typeof value !== "object") return true;
  return Object.entries(value).every(([k, v]) => k.isWellFormed() && wellFormed(v));
}

const nightTracks = (n) =>
  Array.from({ length: n }, (_, i) => track(i + 1, { title: `Night ${i + 1}` }));

describe("hostile timing", () => {
  it("a search typed during an import shows the table for the text typed, not the import's", async () => {
    const h = new Harness({ audio: false });
    await importTracks(h, nightTracks(50));
    const file = h.path("big.xml");
    // 30,000 tracks, 300 of them Night ones: "night" then matches 350.
    writeFileSync(file, collectionXml(30000, 100));
    const s = await openPage(h);
    try {
      await statusHas(s, "50 tracks");
      // The import's answer waits until the search typed meanwhile has been shown,
      // so the import's own refresh (started with the empty text) comes last.
      const release = s.hold("import_collection");
      s.answerPlugin(OPEN, { ok: file });
      await s.page.getByRole("button", { name: "⇪ Import rekordbox XML" }).click();
      // The native side has imported (its answer held back from the page; the
      // flow's worker sends the import itself, so only that answer says the
      // tracks are in), so a search finds them whichever command it ran beside.
      await s.waitForCalls((c) => c.some((x) => x.cmd === "import_collection" && x.answered));
      await s.page.locator(SEARCH).fill("night");
      // Once the search's answer is in, the table must show it.
      await s.waitForCalls((c) =>
        c.some((x) => x.cmd === "search_tracks" && x.args.query === "night" && x.replied),
      );
      await s.settled();
      assert.equal(
        await loadMoreText(s),
        "Showing 200 of 350 — load more",
        "the table does not show the answer for the text typed",
      );
      const searchesBefore = s.callsOf("search_tracks").length;
      release();
      assert.equal(
        await bannerText(s),
        'Imported 30000 tracks, 0 cues, 0 playlists. Run "Scan library" to resolve files on disk and compute identity hashes.',
      );
      // The counters come after the rows of the last refresh.
      await statusHas(s, "30,050 tracks");
      assert.equal(await s.page.locator(SEARCH).inputValue(), "night");
      assert.equal(await loadMoreText(s), "Showing 200 of 350 — load more");
      // The import's refresh was made (with the text as it stood), and a refresh
      // for the text typed followed it.
      const after = s.callsOf("search_tracks").slice(searchesBefore);
      assert.deepEqual(
        after.map((c) => c.args.query),
        ["", "night"],
      );
      assert.ok(await mounted(s));
      // A collection this size crosses the door in parts.
      assert.ok(s.parts > 0, "the import's message came in one piece");
      assert.equal((await h.call("library_stats")).total, 30050);
      assert.equal((await h.call("search_tracks", { query: "night" })).total, 350);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a collection that fails late in its reading, after its message began to cross, imports nothing and leaves nothing kept", async () => {
    const h = new Harness({ audio: false });
    await importTracks(h, nightTracks(50));
    const file = h.path("broken.xml");
    const bad = '    <TRACK TrackID="bad" Name="Bad" TotalTime="200" Location="file:///C:/a%ZZ"/>';
    writeFileSync(
      file,
      collectionXml(30000, 100).replace("  </COLLECTION>", `${bad}\n  </COLLECTION>`),
    );
    const s = await openPage(h);
    try {
      await statusHas(s, "50 tracks");
      // The file's text is held after its first part until some of the message
      // has crossed, so the failure at its end comes after that.
      const release = s.holdAnswerParts();
      s.answerPlugin(OPEN, { ok: file });
      await s.page.getByRole("button", { name: "⇪ Import rekordbox XML" }).click();
      while (s.parts === 0) await new Promise((r) => setTimeout(r, 20));
      release();
      assert.equal(
        await bannerText(s),
        'Import failed: URIError: Malformed URI in Location "file:///C:/a%ZZ": "%ZZ" is not a "%" and two hexadecimal digits',
      );
      await s.settled();
      // The parts that had crossed are given up (nothing waits for that), not
      // left behind.
      while (s.abandoned === 0) await new Promise((r) => setTimeout(r, 20));
      assert.equal(s.uploads.size, 0, "parts of a given-up message are still kept");
      assert.equal(s.answers.size, 0, "parts of an answer are still kept");
      assert.equal(s.callsOf("import_collection").length, 0);
      assert.equal((await h.call("library_stats")).total, 50);
      assert.ok(await mounted(s));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("the table's rows are shown while the crate tree and the counters are still on their way", async () => {
    const h = new Harness({ audio: false });
    await importTracks(h, [...nightTracks(3), track(10, { title: "Day One" })]);
    const s = await openPage(h);
    try {
      await statusHas(s, "4 tracks");
      const releaseStats = s.hold("library_stats");
      const releaseCrates = s.hold("list_playlists");
      await s.page.locator(SEARCH).fill("day");
      await s.page.waitForFunction(() => {
        const cells = [...document.querySelectorAll(".table-scroll tbody td")];
        return (
          cells.some((td) => td.textContent === "Day One") &&
          !cells.some((td) => td.textContent === "Night 1")
        );
      });
      assert.ok(
        s.callsOf("library_stats").some((c) => !c.replied),
        "the counters' answer was still held",
      );
      releaseStats();
      releaseCrates();
      await s.waitForCalls((c) =>
        c
          .filter((x) => x.cmd === "library_stats" || x.cmd === "list_playlists")
          .every((x) => x.replied),
      );
      assert.ok(await mounted(s));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("hostile text", () => {
  it("imports lone surrogate references as U+FFFD and sends no lone surrogate anywhere", async () => {
    const h = new Harness({ audio: false });
    const file = h.path("surrogate.xml");
    writeFileSync(
      file,
      [
        "<DJ_PLAYLISTS><COLLECTION>",
        '<TRACK TrackID="1" Name="x&#xD800;y" Artist="&#xDC00;" TotalTime="200">',
        '<POSITION_MARK Name="cue&#55296;" Type="0" Start="1.000" Num="0"/></TRACK>',
        '<TRACK TrackID="2" Name="Pair &#xD83D;&#xDE00; apart" TotalTime="100"/>',
        "</COLLECTION><PLAYLISTS><NODE>",
        '<NODE Name="crate &#xDBFF;" Type="1"><TRACK Key="1"/><TRACK Key="2"/></NODE>',
        "</NODE></PLAYLISTS></DJ_PLAYLISTS>",
      ].join("\n"),
    );
    const s = await openPage(h);
    try {
      s.answerPlugin(OPEN, { ok: file });
      await s.page.getByRole("button", { name: "⇪ Import rekordbox XML" }).click();
      assert.equal(
        await bannerText(s),
        'Imported 2 tracks, 1 cues, 1 playlists. Run "Scan library" to resolve files on disk and compute identity hashes.',
      );
      await statusHas(s, "2 tracks");
      const exported = await h.call("export_collection");
      assert.deepEqual(
        exported.tracks
          .map((t) => [t.title, t.artist, t.cues.map((c) => c.label)])
          .sort((a, b) => a[0].localeCompare(b[0])),
        [
          ["Pair \ufffd\ufffd apart", null, []],
          ["x\ufffdy", "\ufffd", ["cue\ufffd"]],
        ],
      );
      assert.deepEqual(
        (await h.call("list_playlists")).map((c) => c.name),
        ["crate \ufffd"],
      );

      // A lone surrogate typed into the search box travels as U+FFFD, and the
      // table keeps answering.
      await s.page.locator(SEARCH).evaluate((input) => {
        const set = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, "value").set;
        set.call(input, "x\ud800");
        input.dispatchEvent(new window.Event("input", { bubbles: true }));
      });
      await s.waitForCalls((c) =>
        c.some((x) => x.cmd === "search_tracks" && x.args.query === "x\ufffd" && x.replied),
      );
      for (const c of s.calls) assert.ok(wellFormed(c.args), `${c.cmd} sent a lone surrogate`);
      assert.ok(await mounted(s));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});
