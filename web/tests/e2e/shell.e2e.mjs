// The page's frame: start-up, polls, modes, banner, status bar, recording.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { importTracks, track, writeWav } from "./fixtures.mjs";
import { Harness, openPage, openWhenListed, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

const text = (page, sel) => page.locator(sel).innerText();

describe("start-up", () => {
  it("shows zeros and the empty-library button states before the first refresh answers", async () => {
    const h = new Harness();
    await importTracks(h, [track(1), track(2), track(3)]);
    let release;
    const s = await openPage(h, { beforeLoad: (s) => (release = s.hold("library_stats")) });
    try {
      const bar = s.page.locator(".statusbar");
      await s.waitForCalls((c) => c.some((x) => x.cmd === "library_stats"));
      assert.equal(await bar.locator("b").first().innerText(), "0");
      const t = await bar.innerText();
      for (const part of [
        "0 tracks",
        "0% prepped",
        "⚠ 0 unprepped",
        "⛔ 0 missing files",
        "◷ 0 awaiting scan",
      ])
        assert.ok(t.includes(part), `status bar lacks ${part}: ${t}`);
      const btn = (name) => s.page.getByRole("button", { name });
      assert.equal(await btn("⚑ Generate cues").isDisabled(), true);
      assert.equal(await btn("⇩ Export rekordbox XML").isDisabled(), true);
      for (const name of ["⇪ Import rekordbox XML", "⟳ Scan library", "🛡 Backup library"])
        assert.equal(await btn(name).isEnabled(), true, name);
      release();
      await s.page.waitForFunction(() =>
        document.querySelector(".statusbar")?.textContent?.includes("3 tracks"),
      );
      assert.equal(await btn("⇩ Export rekordbox XML").isEnabled(), true);
      assert.equal(await btn("⚑ Generate cues").isEnabled(), true);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("refreshes the library at once and again 120 ms later, then polls the decks in pairs every 200 ms", async () => {
    const h = new Harness();
    const s = await openPage(h, { clock: true });
    try {
      const count = (cmd) => s.callsOf(cmd).length;
      // The page's first calls travel as requests at once, so the rig may see
      // them in any order: wait for all of them, then count.
      const first = ["search_tracks", "midi_status", "list_recorded_sets", "list_set_plans"];
      await s.waitForCalls(
        (c) =>
          c.filter((x) => x.cmd === "deck_status").length === 2 &&
          first.every((cmd) => c.some((x) => x.cmd === cmd)),
      );
      assert.equal(count("search_tracks"), 1);
      // The two calls of a round travel as two requests at once, so the rig may
      // see them in either order: a round asks for each deck once.
      const decks = (calls) => calls.map((c) => c.args.deck).sort();
      assert.deepEqual(decks(s.callsOf("deck_status")), [0, 1]);
      for (const cmd of ["midi_status", "list_recorded_sets", "list_set_plans"])
        assert.equal(count(cmd), 1, cmd);
      await s.page.clock.runFor(119);
      assert.equal(count("search_tracks"), 1);
      await s.page.clock.runFor(1);
      await s.waitForCalls(() => count("search_tracks") === 2);
      // Select mode hides the deck strip; the poll goes on, two calls per tick.
      assert.equal(await s.page.locator(".decks").getAttribute("hidden"), "");
      const before = count("deck_status");
      for (let tick = 1; tick <= 10; tick++) {
        await s.page.clock.runFor(200);
        await s.waitForCalls(() => count("deck_status") === before + 2 * tick);
      }
      const last = s.callsOf("deck_status").slice(before);
      for (let i = 0; i < last.length; i += 2)
        assert.deepEqual(decks(last.slice(i, i + 2)), [0, 1]);
      // The controller poll: at mount and at 2000 ms (now 2120 ms in), then 4000 ms.
      assert.equal(count("midi_status"), 2);
      await s.page.clock.runFor(1879);
      assert.equal(count("midi_status"), 2);
      await s.page.clock.runFor(1);
      await s.waitForCalls(() => count("midi_status") === 3);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("modes", () => {
  it("Mix with plans listed opens the first plan on the Plans tab; with none it shows the library and the decks", async () => {
    const h = new Harness();
    const s = await openPage(h);
    try {
      await s.page.getByRole("button", { name: "Mix", exact: true }).click();
      await s.page.waitForSelector(".mode-bar button.active:text('Mix')");
      assert.equal(await s.page.locator(".decks").getAttribute("hidden"), null);
      assert.equal(await s.page.locator(".table-scroll").isVisible(), true);
      assert.equal(await text(s.page, ".sb-tabs button.active"), "Plans");
      assert.equal(s.callsOf("set_plan_items").length, 0);
    } finally {
      await s.close();
    }
    const planId = await h.call("create_set_plan", { name: "Friday" });
    await h.call("create_set_plan", { name: "Saturday" });
    const s2 = await openWhenListed(h);
    try {
      await s2.page.getByRole("button", { name: "Mix", exact: true }).click();
      await s2.waitForCalls((c) => c.some((x) => x.cmd === "set_plan_items"));
      // Most recently updated first: Saturday.
      assert.equal(s2.callsOf("set_plan_items")[0].args.planId, planId + 1);
      await s2.page.waitForSelector(".timeline-view", { state: "attached" });
      assert.equal(await text(s2.page, ".sb-tabs button.active"), "Plans");
      // Create and Select leave the tab and the open plan alone.
      await s2.page.getByRole("button", { name: "Create", exact: true }).click();
      assert.equal(await text(s2.page, ".display-heading"), "Create");
      assert.equal(await text(s2.page, ".sb-tabs button.active"), "Plans");
      await s2.page.getByRole("button", { name: "Mix", exact: true }).click();
      await s2.page.waitForSelector(".timeline-view", { state: "attached" });
      assert.equal(s2.callsOf("set_plan_items").length, 1);
    } finally {
      await s2.close();
      await h.close();
    }
  });

  it("each mode at 1280 x 800", async () => {
    const h = new Harness();
    await importTracks(h, [track(1, { title: "<b>Bold</b> & Co" }), track(2)]);
    const s = await openPage(h);
    try {
      await s.page.waitForFunction(() =>
        document.querySelector(".statusbar")?.textContent?.includes("2 tracks"),
      );
      for (const label of ["Select", "Create", "Mix", "Publish", "Live"]) {
        await s.page.getByRole("button", { name: label, exact: true }).click();
        await s.page.waitForSelector(`.mode-bar button.active:text('${label}')`);
        await s.screenshot(`mode-${label.toLowerCase()}`);
      }
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("banner and recording", () => {
  it("Record then Stop shows both banners in turn, reloads the recorded list each time; a click dismisses", async () => {
    const h = new Harness();
    const s = await openPage(h);
    try {
      const record = s.page.locator(".topbar button[title^='Capture']");
      await s.waitForCalls((c) => c.some((x) => x.cmd === "list_recorded_sets"));
      assert.equal(await record.innerText(), "⏺ Record set");
      await record.click();
      await s.page.waitForSelector(".banner.ok");
      assert.equal(
        await text(s.page, ".banner"),
        "Recording started — every play (deck button or controller) is now being captured. (click to dismiss)",
      );
      assert.equal(await record.innerText(), "⏹ Stop Recording");
      assert.match(await record.getAttribute("class"), /recording-active/);
      await s.waitForCalls((c) => c.filter((x) => x.cmd === "list_recorded_sets").length === 2);
      assert.match(s.callsOf("start_recording")[0].args.name, /^Set \S/);
      await record.click();
      // Replaced at once: one banner, the new text.
      await s.page.waitForFunction(() =>
        document.querySelector(".banner")?.textContent?.startsWith("Recording stopped."),
      );
      assert.equal(await s.page.locator(".banner").count(), 1);
      assert.equal(await record.innerText(), "⏺ Record set");
      await s.waitForCalls((c) => c.filter((x) => x.cmd === "list_recorded_sets").length === 3);
      const sets = await h.call("list_recorded_sets");
      assert.equal(sets.length, 1);
      assert.notEqual(sets[0].endedAt, null);
      await s.page.locator(".banner").click();
      assert.equal(await s.page.locator(".banner").count(), 0);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a set still open from before a restart shows as recording, and Stop ends it", async () => {
    const h = new Harness();
    const setId = await h.call("start_recording", { name: "left open" });
    const s = await openPage(h);
    try {
      const record = s.page.locator(".topbar button[title^='Capture']");
      await s.page.waitForSelector(".topbar button.recording-active");
      assert.equal(await record.innerText(), "⏹ Stop Recording");
      await record.click();
      await s.page.waitForSelector(".banner.ok");
      assert.equal(await text(s.page, ".banner"), "Recording stopped. (click to dismiss)");
      assert.deepEqual(
        s.callsOf("stop_recording").map((c) => c.args),
        [{ setId }],
      );
      assert.equal(await record.innerText(), "⏺ Record set");
      assert.notEqual((await h.call("list_recorded_sets"))[0].endedAt, null);
      await record.click();
      await s.page.waitForFunction(() =>
        document.querySelector(".banner")?.textContent?.startsWith("Recording started"),
      );
      assert.equal(await record.innerText(), "⏹ Stop Recording");
      const sets = await h.call("list_recorded_sets");
      assert.deepEqual(
        sets.map((x) => x.endedAt === null),
        [true, false],
      );
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  // Another window on the library stands in as the harness's own calls.
  it("a set ended or started elsewhere: the refusal shows, then the button follows the library", async () => {
    const h = new Harness();
    const refusal = async (cmd, args) =>
      h.call(cmd, args).then(
        () => assert.fail(`${cmd} was not refused`),
        (e) => e.message.replace(`${cmd}: `, ""),
      );
    const s = await openPage(h);
    try {
      const record = s.page.locator(".topbar button[title^='Capture']");
      const lists = () => s.callsOf("list_recorded_sets").length;
      await s.waitForCalls(() => lists() === 1);
      await record.click();
      await s.page.waitForSelector(".topbar button.recording-active");
      // The reload after the start has landed before the set ends elsewhere.
      await s.waitForCalls(() => lists() === 2);
      await s.settled();
      const ours = (await h.call("list_recorded_sets"))[0].id;
      await h.call("stop_recording", { setId: ours });
      const stopRefusal = await refusal("stop_recording", { setId: ours });

      // Stop finds the set ended: the native refusal, and nothing left to stop.
      await record.click();
      await s.page.waitForSelector(".banner.err");
      assert.equal(
        await text(s.page, ".banner"),
        `Recording failed: ${stopRefusal} (click to dismiss)`,
      );
      assert.equal(await record.innerText(), "⏺ Record set");
      await s.waitForCalls(() => lists() === 3);
      await s.settled();
      assert.equal(await record.innerText(), "⏺ Record set");

      // Record while a set started elsewhere is open: the refusal, then Stop.
      const theirs = await h.call("start_recording", { name: "elsewhere" });
      const startRefusal = await refusal("start_recording", { name: "again" });
      await record.click();
      await s.page.waitForFunction(
        (t) => document.querySelector(".banner.err")?.textContent?.startsWith(t),
        `Recording failed: ${startRefusal}`,
      );
      await s.page.waitForSelector(".topbar button.recording-active");
      assert.equal(await record.innerText(), "⏹ Stop Recording");
      await record.click();
      await s.page.waitForFunction(() =>
        document.querySelector(".banner.ok")?.textContent?.startsWith("Recording stopped."),
      );
      assert.deepEqual(s.callsOf("stop_recording").at(-1).args, { setId: theirs });
      assert.ok((await h.call("list_recorded_sets")).every((x) => x.endedAt !== null));
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});

describe("status bar", () => {
  it("shows the controller flag for no, one and two ports and when connected", async () => {
    const h = new Harness({ audio: false });
    const cases = [
      {
        connected: false,
        ports: [],
        text: "🎛 No controller",
        title: /^No MIDI devices found at all\./,
      },
      {
        connected: false,
        ports: ["X"],
        text: "🎛 No controller (1 MIDI device seen)",
        title: /reports: X\. If/,
      },
      {
        connected: false,
        ports: ["X", "Y"],
        text: "🎛 No controller (2 MIDI devices seen)",
        title: /reports: X, Y\. If/,
      },
      {
        connected: true,
        ports: ["X"],
        text: "🎛 Controller connected",
        title: /^DDJ-FLX4 recognized/,
      },
    ];
    try {
      for (const c of cases) {
        const s = await openPage(h, {
          beforeLoad: (s) => {
            s.override("midi_status", () => ({ ok: c.connected }));
            s.override("midi_ports", () => ({ ok: c.ports }));
          },
        });
        try {
          const flag = s.page.locator(".statusbar .flag").first();
          await s.page.waitForFunction(
            (t) => document.querySelector(".statusbar .flag")?.textContent === t,
            c.text,
          );
          assert.match(await flag.getAttribute("title"), c.title);
          assert.equal((await flag.getAttribute("class")).split(" ").includes("ok"), c.connected);
          // Asked for only while no controller is connected; how often depends
          // on how many 2 s polls the check spans. The ports are asked for as
          // the status answers, so once the page's calls are answered the log
          // holds them.
          await s.settled();
          assert.equal(s.callsOf("midi_ports").length > 0, !c.connected);
        } finally {
          await s.close();
        }
      }
    } finally {
      await h.close();
    }
  });

  it("hides the duplicate and never-played flags at 0; a scan turns tracks into never played", async () => {
    const h = new Harness({ audio: false });
    writeWav(h.path("a.wav"), { seconds: 3, freq: 440 });
    writeWav(h.path("b.wav"), { seconds: 3, freq: 660 });
    const at = (rel) => ({ location: { volumeKey: "letter:M", relPath: rel } });
    await importTracks(h, [track(1, at("a.wav")), track(2, at("b.wav")), track(3, at("gone.wav"))]);
    const flagsOf = async (s) =>
      (await s.page.locator(".statusbar .flag").allInnerTexts()).join("|");
    const s = await openPage(h);
    try {
      await s.page.waitForFunction(() =>
        document.querySelector(".statusbar")?.textContent?.includes("3 tracks"),
      );
      const flags = await flagsOf(s);
      assert.ok(!flags.includes("duplicates") && !flags.includes("never played"), flags);
      assert.ok(flags.includes("◷ 3 awaiting scan"), flags);
    } finally {
      await s.close();
    }
    await h.call("scan_library");
    const s2 = await openPage(h);
    try {
      await s2.page.waitForFunction(() =>
        document.querySelector(".statusbar")?.textContent?.includes("never played"),
      );
      const flags = await flagsOf(s2);
      assert.ok(flags.includes("○ 2 never played"), flags);
      assert.ok(flags.includes("⛔ 1 missing files"), flags);
      assert.ok(!flags.includes("duplicates"), flags);
      const unplayed = s2.page.locator(".statusbar .flag", { hasText: "never played" });
      assert.equal(await unplayed.getAttribute("class"), "flag");
    } finally {
      await s2.close();
      await h.close();
    }
  });

  it("shows the duplicate flag with its tooltip when there are duplicates, and groups large counts", async () => {
    const h = new Harness({ audio: false });
    const stats = {
      total: 12345,
      prepped: 6173,
      unprepped: 6172,
      missing_files: 0,
      pending_hash: 0,
      duplicate_tracks: 2,
      unplayed: 0,
    };
    const s = await openPage(h, {
      beforeLoad: (s) => s.override("library_stats", () => ({ ok: stats })),
    });
    try {
      await s.page.waitForFunction(() =>
        document.querySelector(".statusbar")?.textContent?.includes("duplicates"),
      );
      const dup = s.page.locator(".statusbar .flag", { hasText: "duplicates" });
      assert.equal(await dup.innerText(), "⧉ 2 duplicates");
      assert.equal(await dup.getAttribute("class"), "flag warn");
      assert.equal(
        await dup.getAttribute("title"),
        "Same audio, more than one library entry — resolved by scan_library",
      );
      const bar = await text(s.page, ".statusbar");
      assert.ok(bar.includes((12345).toLocaleString("en-US") + " tracks"), bar);
      assert.ok(bar.includes("50% prepped"), bar);
      assert.ok(!bar.includes("never played"), bar);
    } finally {
      await s.close();
      await h.close();
    }
  });
});
