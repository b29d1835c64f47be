// The library flows through the real native side, the dialogs answered by the test.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { importTracks, track, writeWav } from "./fixtures.mjs";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const rekordbox6 = fileURLToPath(
  new URL("../../src/rekordbox/fixtures/rekordbox6.xml", import.meta.url),
);
const OPEN = "plugin:dialog|open";
const SAVE = "plugin:dialog|save";
const bannerText = async (s) => {
  await s.page.waitForSelector(".banner");
  return (await s.page.locator(".banner").innerText()).replace(/ \(click to dismiss\)$/, "");
};
const bannerKind = async (s) =>
  ((await s.page.locator(".banner").getAttribute("class")) ?? "").replace("banner ", "");
const button = (s, name) => s.page.getByRole("button", { name });
const statusHas = (s, t) =>
  s.page.waitForFunction((t) => document.querySelector(".statusbar")?.textContent?.includes(t), t);

// Records whether any of the flows' buttons was ever disabled.
async function watchBusy(s) {
  await s.page.evaluate(() => {
    window.__everBusy = false;
    const imp = [...document.querySelectorAll(".topbar button")].find((b) =>
      b.textContent.includes("Import"),
    );
    new MutationObserver(() => {
      if (imp.disabled) window.__everBusy = true;
    }).observe(imp, { attributes: true });
  });
  return () => s.page.evaluate(() => window.__everBusy);
}

describe("import", () => {
  it("imports a rekordbox 6 export: the exact banner, then its crates and counts", async () => {
    const h = new Harness({ audio: false });
    const s = await openPage(h);
    try {
      s.answerPlugin(OPEN, (args) => {
        assert.deepEqual(args.filters, [{ name: "rekordbox XML", extensions: ["xml"] }]);
        assert.equal(args.title, "Import rekordbox XML");
        return { ok: rekordbox6 };
      });
      await button(s, "⇪ Import rekordbox XML").click();
      const text = await bannerText(s);
      const summary = s.callsOf("import_collection")[0].reply.ok;
      assert.equal(
        text,
        `Imported ${summary.tracks} tracks, ${summary.cues} cues, ${summary.playlists} playlists. Run "Scan library" to resolve files on disk and compute identity hashes.`,
      );
      assert.equal(await bannerKind(s), "ok");
      assert.equal(summary.tracks, 5);
      const payload = s.callsOf("import_collection")[0].args.payload;
      assert.equal(payload.source, rekordbox6);
      assert.equal(payload.productName, "rekordbox");
      assert.equal(payload.productVersion, "6.8.5");
      await statusHas(s, "5 tracks");
      // The worker made the flow's calls itself, through the command door.
      assert.deepEqual(
        s.calls.filter((c) => c.door === "command").map((c) => c.cmd),
        ["read_text_file", "import_collection"],
      );
      const crates = await h.call("list_playlists");
      assert.deepEqual(
        crates.map((c) => [c.name, c.kind]),
        [
          ["Gigs", "folder"],
          ["東京", "list"],
          ["Drum & Bass", "list"],
        ],
      );
      assert.equal(summary.playlists, 5);
      // The refresh after the import brought the new crate tree along.
      assert.ok(
        s.calls.findIndex(
          (c) => c.cmd === "list_playlists" && c.at >= s.callsOf("import_collection")[0].at,
        ) >= 0,
      );
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("refuses a file without DJ_PLAYLISTS in the page and one that is not UTF-8 with the native text", async () => {
    const h = new Harness({ audio: false });
    const noTop = h.path("plain.xml");
    writeFileSync(noTop, '<?xml version="1.0"?><COLLECTION><TRACK TrackID="1"/></COLLECTION>');
    const latin1 = h.path("latin1.xml");
    writeFileSync(
      latin1,
      Buffer.from(
        '<?xml version="1.0"?><DJ_PLAYLISTS><COLLECTION Name="Caf\xe9"/></DJ_PLAYLISTS>',
        "latin1",
      ),
    );
    let nativeText;
    try {
      await h.call("read_text_file", { path: latin1 });
    } catch (e) {
      nativeText = e.message.replace(/^read_text_file: /, "");
    }
    const s = await openPage(h);
    try {
      s.answerPlugin(OPEN, { ok: noTop });
      await button(s, "⇪ Import rekordbox XML").click();
      assert.equal(
        await bannerText(s),
        "Import failed: Error: Not a rekordbox XML export (no <DJ_PLAYLISTS> element). Export via File > Export Collection in xml format.",
      );
      assert.equal(await bannerKind(s), "err");
      assert.equal(s.callsOf("import_collection").length, 0);
      await s.page.locator(".banner").click();
      s.answerPlugin(OPEN, { ok: latin1 });
      await button(s, "⇪ Import rekordbox XML").click();
      assert.ok(nativeText);
      assert.equal(await bannerText(s), `Import failed: ${nativeText}`);
      assert.equal(s.callsOf("import_collection").length, 0);
      assert.equal(await button(s, "⇪ Import rekordbox XML").isEnabled(), true);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("export", () => {
  it("writes UTF-8 without a byte-order mark that re-imports into a fresh library with tracks, cues, grids and crates", async () => {
    const h = new Harness({ audio: false });
    const cue = (over) => ({
      kind: "hot",
      slot: 0,
      positionMs: 1500,
      lengthMs: null,
      color: "#28e214",
      label: "Drop",
      ...over,
    });
    const tracks = [
      track(1, {
        title: "Café & <Co>",
        location: { volumeKey: "letter:M", relPath: "Music/a b.wav" },
        grid: [{ atMs: 112, bpm: 128, beat: 1 }],
        cues: [
          cue(),
          cue({ kind: "memory", slot: null, positionMs: 9000, label: null, color: null }),
        ],
      }),
      track(2, { title: "東京ナイト", bpm: 121.5, key: "F#m" }),
      track(3, { title: "No grid", bpm: null, key: null }),
    ];
    await importTracks(h, tracks, [
      {
        name: "Gigs",
        kind: "folder",
        children: [
          { name: "Friday", kind: "list", tracks: [{ rekordboxId: "2" }, { rekordboxId: "1" }] },
        ],
      },
    ]);
    const before = await h.call("export_collection");
    const out = h.path("out/export");
    mkdirSync(h.path("out"));
    const s = await openPage(h);
    try {
      await statusHas(s, "3 tracks");
      s.answerPlugin(SAVE, (args) => {
        assert.equal(args.defaultPath, "vesko-studio-export.xml");
        assert.deepEqual(args.filters, [{ name: "rekordbox XML", extensions: ["xml"] }]);
        assert.equal(args.title, "Export rekordbox XML");
        return { ok: out + ".xml" };
      });
      await button(s, "⇩ Export rekordbox XML").click();
      assert.equal(
        await bannerText(s),
        `Exported 3 tracks to ${out}.xml. Import this file into rekordbox via File → Import Collection.`,
      );
      assert.deepEqual(
        s.calls.filter((c) => c.door === "command").map((c) => c.cmd),
        ["export_collection", "write_text_file"],
      );
    } finally {
      await s.close();
    }
    assert.deepEqual(readdirSync(h.path("out")), ["export.xml"]);
    const bytes = readFileSync(out + ".xml");
    assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.ok(bytes.toString("utf8").includes("東京ナイト"));

    const fresh = new Harness({ audio: false });
    const s2 = await openPage(fresh);
    try {
      s2.answerPlugin(OPEN, { ok: out + ".xml" });
      await button(s2, "⇪ Import rekordbox XML").click();
      assert.match(await bannerText(s2), /^Imported 3 tracks, 2 cues, 2 playlists\./);
      const after = await fresh.call("export_collection");
      const strip = (c) => ({
        tracks: c.tracks.map((t) => ({ ...t, rekordboxId: null })),
        playlists: JSON.stringify(c.playlists).replace(/"rekordboxId":"\d+"/g, ""),
      });
      assert.deepEqual(strip(after), strip(before));
    } finally {
      await s2.close();
      await fresh.close();
      await h.close();
    }
  });
});

describe("export to a chosen name", () => {
  it("writes exactly the path the dialog confirmed, never a neighbour it did not ask about", async () => {
    const h = new Harness({ audio: false });
    await importTracks(h, [track(1)]);
    mkdirSync(h.path("out"));
    const kept = h.path("out/set.xml");
    writeFileSync(kept, "the DJ's own set");
    const s = await openPage(h);
    try {
      await statusHas(s, "1 tracks");
      // The dialog answers a name as typed, without an extension.
      s.answerPlugin(SAVE, { ok: h.path("out/set") });
      await button(s, "⇩ Export rekordbox XML").click();
      assert.match(await bannerText(s), /^Exported 1 tracks to /);
      assert.deepEqual(s.callsOf("write_text_file")[0].args.path, h.path("out/set"));
      assert.equal(readFileSync(kept, "utf8"), "the DJ's own set");
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("backup", () => {
  it("backs up to two chosen directories, one of them gone, and lists the failure", async () => {
    const h = new Harness({ audio: false });
    const good = h.path("usb");
    mkdirSync(good);
    const gone = h.path("no/such/dir");
    const s = await openPage(h);
    try {
      const titles = [];
      s.answerPlugin(OPEN, (a) => (titles.push(a.title), { ok: good }));
      s.answerPlugin(OPEN, (a) => (titles.push(a.title), { ok: gone }));
      s.answerPlugin(OPEN, (a) => (titles.push(a.title), { ok: null }));
      await button(s, "🛡 Backup library").click();
      const text = await bannerText(s);
      assert.equal(await bannerKind(s), "err");
      assert.deepEqual(titles, [
        "Choose the first backup location (e.g. a USB drive)",
        "Choose another backup location, or Cancel to back up to the 1 chosen so far",
        "Choose another backup location, or Cancel to back up to the 2 chosen so far",
      ]);
      const targets = s.callsOf("backup_library")[0].args.targets;
      assert.equal(targets.length, 2);
      const name = targets[0].slice(good.length + 1);
      assert.match(name, /^vesko-studio-backup-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.db$/);
      assert.equal(targets[1], `${gone}/${name}`);
      const report = s.callsOf("backup_library")[0].reply.ok;
      assert.match(
        text,
        /^Backed up \d+\.\d MB — 1\/2 location\(s\) verified by hash after a forced disk flush \(not just "the write call returned OK"\)\. FAILED: /,
      );
      assert.ok(text.endsWith(` FAILED: ${targets[1]} (${report.results[1].error})`), text);
      assert.ok(existsSync(join(good, name)));
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("one directory then cancel backs up to exactly it; a 12,345,678-byte library reads 12.3 MB", async () => {
    const h = new Harness({ audio: false });
    const dir = h.path("one");
    mkdirSync(dir);
    const s = await openPage(h);
    try {
      s.answerPlugin(OPEN, { ok: dir });
      s.answerPlugin(OPEN, { ok: null });
      await button(s, "🛡 Backup library").click();
      await bannerText(s);
      assert.equal(await bannerKind(s), "ok");
      const targets = s.callsOf("backup_library")[0].args.targets;
      assert.equal(targets.length, 1);
      assert.ok(targets[0].startsWith(dir + "/vesko-studio-backup-"));
      assert.deepEqual(readdirSync(dir), [targets[0].slice(dir.length + 1)]);
      // The size text, from a report of that size.
      s.override("backup_library", ({ targets }) => ({
        ok: {
          sourceBytes: 12_345_678,
          results: targets.map((path) => ({
            path,
            verified: true,
            bytes: 12_345_678,
            error: null,
          })),
        },
      }));
      s.answerPlugin(OPEN, { ok: dir });
      s.answerPlugin(OPEN, { ok: dir });
      s.answerPlugin(OPEN, { ok: [dir, dir] });
      await button(s, "🛡 Backup library").click();
      await s.page.waitForFunction(() =>
        document.querySelector(".banner")?.textContent?.includes("2/2"),
      );
      assert.match(await bannerText(s), /^Backed up 12\.3 MB — 2\/2 location\(s\)/);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("backup dialog failure", () => {
  it("a folder dialog failing after the first ends the flow with its banner, backing up nothing", async () => {
    const h = new Harness({ audio: false });
    const dir = h.path("usb");
    mkdirSync(dir);
    const s = await openPage(h);
    try {
      const everBusy = await watchBusy(s);
      s.answerPlugin(OPEN, { ok: dir });
      s.answerPlugin(OPEN, { err: "the chooser could not open" });
      await button(s, "🛡 Backup library").click();
      assert.equal(await bannerText(s), "Backup failed: the chooser could not open");
      assert.equal(await bannerKind(s), "err");
      // Nothing follows it: no backup, no busy, the banner stays.
      await s.settled();
      assert.equal(s.callsOf("backup_library").length, 0);
      assert.equal(s.callsOf(OPEN).length, 2);
      assert.equal(await everBusy(), false);
      assert.equal(await bannerText(s), "Backup failed: the chooser could not open");
      assert.deepEqual(readdirSync(dir), []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("scan and automatic cues", () => {
  it("reports a clean scan with only its four counters, and the optional parts when they occur", async () => {
    const h = new Harness({ audio: false });
    writeWav(h.path("a.wav"), { seconds: 3, freq: 440 });
    writeWav(h.path("b.wav"), { seconds: 3, freq: 660 });
    const at = (rel, over = {}) => ({ location: { volumeKey: "letter:M", relPath: rel }, ...over });
    await importTracks(h, [track(1, at("a.wav")), track(2, at("b.wav"))]);
    const s = await openPage(h);
    try {
      await statusHas(s, "2 tracks");
      await button(s, "⟳ Scan library").click();
      assert.equal(
        await bannerText(s),
        "Scanned 2 files: 2 present, 0 missing, 2 identities computed.",
      );
      await statusHas(s, "◷ 0 awaiting scan");
      writeWav(h.path("a2.wav"), { seconds: 3, freq: 440 });
      writeFileSync(h.path("bad.wav"), "not audio at all");
      await importTracks(h, [
        track(3, at("a2.wav")),
        track(4, at("bad.wav")),
        track(5, at("gone.wav")),
      ]);
      await button(s, "⟳ Scan library").click();
      await s.page.waitForFunction(() =>
        document.querySelector(".banner")?.textContent?.includes("could not be decoded"),
      );
      const r = s.callsOf("scan_library")[1].reply.ok;
      assert.equal(r.duplicates_found, 1);
      assert.equal(r.hash_failed, 1);
      assert.equal(
        await bannerText(s),
        `Scanned ${r.checked} files: ${r.present} present, 1 missing, ${r.hashed} identities computed, 1 duplicates detected, 1 could not be decoded.`,
      );
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("reports automatic cues with and without the not-found and undecodable parts", async () => {
    const h = new Harness({ audio: false });
    const at = (rel, over = {}) => ({ location: { volumeKey: "letter:M", relPath: rel }, ...over });
    const cue = {
      kind: "memory",
      slot: null,
      positionMs: 0,
      lengthMs: null,
      color: null,
      label: null,
    };
    writeWav(h.path("a.wav"), { seconds: 3, freq: 440 });
    await importTracks(h, [track(1, at("a.wav")), track(2, { ...at("a.wav"), cues: [cue] })]);
    const s = await openPage(h);
    try {
      await statusHas(s, "2 tracks");
      await button(s, "⚑ Generate cues").click();
      const first = await bannerText(s);
      const r0 = s.callsOf("generate_auto_cues")[0].reply.ok;
      assert.equal(r0.already_prepped, 1);
      assert.equal(r0.unresolvable + r0.undecodable, 0);
      assert.equal(
        first,
        `Checked ${r0.tracks_checked} unprepped track(s): ${r0.intro_cues_added} intro cue(s), ${r0.outro_cues_added} outro cue(s) added. 1 already had cues and were left alone.`,
      );
      writeFileSync(h.path("bad.wav"), "not audio");
      await importTracks(h, [track(3, at("gone.wav")), track(4, at("bad.wav"))]);
      await button(s, "⚑ Generate cues").click();
      await s.page.waitForFunction(() =>
        document.querySelector(".banner")?.textContent?.includes("on disk"),
      );
      const r = s.callsOf("generate_auto_cues")[1].reply.ok;
      assert.equal(
        await bannerText(s),
        `Checked ${r.tracks_checked} unprepped track(s): ${r.intro_cues_added} intro cue(s), ${r.outro_cues_added} outro cue(s) added. ${r.already_prepped} already had cues and were left alone, 1 could not be found on disk, 1 could not be decoded.`,
      );
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("busy", () => {
  it("cancelling the first dialog of each flow shows nothing and never sets busy", async () => {
    const h = new Harness({ audio: false });
    await importTracks(h, [track(1)]);
    const s = await openPage(h);
    try {
      await statusHas(s, "1 tracks");
      const everBusy = await watchBusy(s);
      for (const [name, cmd] of [
        ["⇪ Import rekordbox XML", OPEN],
        ["⇩ Export rekordbox XML", SAVE],
        ["🛡 Backup library", OPEN],
      ]) {
        s.answerPlugin(cmd, { ok: null });
        await button(s, name).click();
        await s.waitForCalls(() => s.plugins.get(cmd).length === 0);
      }
      // A list from the open dialog counts as a cancel too.
      s.answerPlugin(OPEN, { ok: ["/a.xml", "/b.xml"] });
      await button(s, "⇪ Import rekordbox XML").click();
      await s.settled();
      assert.equal(await s.page.locator(".banner").count(), 0);
      assert.equal(await everBusy(), false);
      for (const cmd of ["read_text_file", "export_collection", "backup_library"])
        assert.equal(s.callsOf(cmd).length, 0);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("disables every flow's button while a scan runs, leaving the Record button and modes usable", async () => {
    const h = new Harness({ audio: false });
    await importTracks(h, [track(1)]);
    const s = await openPage(h);
    try {
      await statusHas(s, "1 tracks");
      const release = s.hold("scan_library");
      await button(s, "⟳ Scan library").click();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "scan_library"));
      for (const name of [
        "⇪ Import rekordbox XML",
        "⟳ Scan library",
        "⚑ Generate cues",
        "⇩ Export rekordbox XML",
        "🛡 Backup library",
      ])
        await s.page.waitForFunction(
          (n) =>
            [...document.querySelectorAll(".topbar button")].find((b) => b.textContent === n)
              ?.disabled,
          name,
        );
      assert.equal(await button(s, "⏺ Record set").isEnabled(), true);
      assert.equal(await s.page.locator(".search-wrap input").isEnabled(), true);
      release();
      await bannerText(s);
      // The banner comes before the library's refresh, and busy ends after it.
      await s.settled();
      assert.equal(await button(s, "⇪ Import rekordbox XML").isEnabled(), true);
    } finally {
      await s.close();
      await h.close();
    }
  });
});
