// The deck strip through the real native side under the null audio device:
// loading, the waveforms' pixels, seeking, the poll-driven playhead, pitch,
// failures, and the empty and live looks.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { importTracks, track, writeWav } from "./fixtures.mjs";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

// Tracks made of generated files under M:; `files` maps a title to the WAV's
// options. Answers the harness and each title's track id.
async function library(files) {
  const h = new Harness();
  const tracks = Object.entries(files).map(([title, wav], i) => {
    const rel = `t${i + 1}.wav`;
    writeWav(h.path(rel), { rate: 8000, ...wav });
    return track(i + 1, {
      title,
      durationMs: Math.round(wav.seconds * 1000),
      location: { volumeKey: "letter:M", relPath: rel },
    });
  });
  await importTracks(h, tracks);
  const ids = {};
  for (const row of (await h.call("search_tracks", { query: "" })).rows) ids[row.title] = row.id;
  return { h, ids };
}

async function mixMode(s) {
  await s.page.getByRole("button", { name: "Mix", exact: true }).click();
  await s.page.waitForSelector(".decks:not([hidden])");
}

const panel = (s, deck) => s.page.locator(".deck").nth(deck);

// A row's "A"/"B" button in the track table.
async function loadFromRow(s, title, trackId, deck) {
  const letter = deck === 0 ? "A" : "B";
  const row = s.page.locator(".table-scroll tbody tr", { hasText: title });
  await row
    .first()
    .locator(".load-deck", { hasText: new RegExp(`^${letter}$`) })
    .click();
  await s.waitForCalls((c) => c.some((x) => x.cmd === "load_track" && x.args.trackId === trackId));
}

// What a canvas's backing store holds: its size, how many pixels are painted
// in a waveform colour (opaque, neither the white playhead nor the black
// middle line's shade), the rows that hold anything, and the columns where
// the top row is the white playhead.
function canvasFacts(s, deck, cls) {
  return panel(s, deck)
    .locator(cls)
    .evaluate((c) => {
      const { data } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
      let colored = 0;
      const rows = new Set();
      for (let y = 0; y < c.height; y++)
        for (let x = 0; x < c.width; x++) {
          const i = (y * c.width + x) * 4;
          const [r, g, b, a] = data.subarray(i, i + 4);
          if (a > 0) rows.add(y);
          if (a === 255 && !(r === 255 && g === 255 && b === 255) && r + g + b > 120) colored++;
        }
      const white = [];
      for (let x = 0; x < c.width; x++) {
        const [r, g, b, a] = data.subarray(x * 4, x * 4 + 4);
        if (r === 255 && g === 255 && b === 255 && a === 255) white.push(x);
      }
      const mid = Math.round(c.clientHeight / 2);
      const line = data.subarray((mid * c.width + 1) * 4, (mid * c.width + 2) * 4);
      return {
        width: c.width,
        height: c.height,
        cssWidth: c.clientWidth,
        colored,
        rows: [...rows],
        white,
        lineAlpha: line[3],
      };
    });
}

async function waitForColored(s, deck) {
  for (const cls of [".deck-wave-detail", ".deck-wave-overview"]) {
    await panel(s, deck)
      .locator(cls)
      .evaluate(
        (c) =>
          new Promise((resolve) => {
            const check = () => {
              const { data } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
              for (let i = 3; i < data.length; i += 4) if (data[i] === 255) return resolve();
              setTimeout(check, 20);
            };
            check();
          }),
      );
  }
}

async function faintLineOnly(s, deck, cls) {
  const f = await canvasFacts(s, deck, cls);
  assert.equal(f.colored, 0, `${cls} shows a waveform`);
  assert.deepEqual(f.rows, [Math.round(f.height / 2)], `${cls} rows ${f.rows}`);
  assert.ok(Math.abs(f.lineAlpha - 36) <= 1, `${cls} line alpha ${f.lineAlpha}`);
  assert.deepEqual(f.white, [], `${cls} shows a playhead`);
}

const until = (s, fn, arg) => s.page.waitForFunction(fn, arg);
const textIs = (s, deck, cls, want) =>
  until(
    s,
    ([deck, cls, want]) =>
      document.querySelectorAll(".deck")[deck]?.querySelector(cls)?.textContent === want,
    [deck, cls, want],
  );

describe("deck panels", () => {
  it("an empty deck: the empty text, disabled controls, 0.0%, 0:00 / 0:00 and the faint lines", async () => {
    const h = new Harness();
    const s = await openPage(h);
    try {
      await mixMode(s);
      await s.waitForCalls((c) => c.filter((x) => x.cmd === "deck_status").length >= 4);
      const a = panel(s, 0);
      assert.equal(await a.locator(".deck-label").innerText(), "A");
      assert.equal(await a.locator(".deck-empty").innerText(), "Deck A — empty");
      assert.equal(await a.locator(".deck-hint").innerText(), "double-click a track below");
      assert.equal(await a.locator(".deck-play").isDisabled(), true);
      assert.equal(await a.locator(".deck-play").innerText(), "▶");
      assert.equal(await a.locator(".deck-seek").isDisabled(), true);
      assert.equal(await a.locator(".deck-seek").getAttribute("max"), "0");
      assert.equal(await a.locator(".pitch-slider").isDisabled(), true);
      assert.equal(await a.locator(".pitch-value").innerText(), "0.0%");
      assert.equal(await a.locator(".deck-time").innerText(), "0:00 / 0:00");
      assert.equal(await panel(s, 1).locator(".deck-empty").innerText(), "Deck B — empty");
      assert.equal(await s.page.locator(".crossfader").isEnabled(), true);
      // A first start: the mixer's middle.
      await s.waitForCalls((c) => c.some((x) => x.cmd === "crossfader_position" && x.replied));
      await s.settled();
      assert.equal(await s.page.locator(".crossfader").inputValue(), "0.5");
      for (const cls of [".deck-wave-detail", ".deck-wave-overview"])
        await faintLineOnly(s, 0, cls);
      await s.screenshot("decks-empty");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a row's A loads deck A: title, artist and both waveforms drawn", async () => {
    const { h, ids } = await library({ "Sine One": { seconds: 30, freq: 220 } });
    const s = await openPage(h);
    try {
      await mixMode(s);
      await loadFromRow(s, "Sine One", ids["Sine One"], 0);
      await textIs(s, 0, ".deck-track", "Sine One");
      assert.equal(await panel(s, 0).locator(".deck-artist").innerText(), "Artist");
      await s.waitForCalls((c) => c.some((x) => x.cmd === "track_waveform"));
      assert.deepEqual(s.callsOf("load_track")[0].args, { deck: 0, trackId: ids["Sine One"] });
      assert.deepEqual(s.callsOf("track_waveform")[0].args, { trackId: ids["Sine One"] });
      await waitForColored(s, 0);
      await textIs(s, 0, ".deck-time", "0:00 / 0:30");
      for (const cls of [".deck-wave-detail", ".deck-wave-overview"]) {
        const f = await canvasFacts(s, 0, cls);
        // A steady sine fills every column of both views.
        assert.ok(f.colored > f.width * 4, `${cls}: ${f.colored} coloured pixels`);
        assert.ok(f.rows.length > f.height / 2, `${cls}: bars ${f.rows.length} rows tall`);
        assert.deepEqual(f.white, [0], `${cls}: the playhead at the start`);
      }
      assert.equal(await panel(s, 0).locator(".deck-play").isEnabled(), true);
      await faintLineOnly(s, 1, ".deck-wave-detail");
      await s.screenshot("decks-loaded");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a click at the middle of the overview of a 180,000 ms track seeks to 90000; the detail view doesn't seek", async () => {
    const { h, ids } = await library({ Long: { seconds: 180 } });
    // Mouse events carry whole CSS pixels: this width gives the overview an even
    // width, so it has an exact middle pixel.
    const s = await openPage(h, { viewport: { width: 1282, height: 800 } });
    try {
      await mixMode(s);
      await loadFromRow(s, "Long", ids.Long, 0);
      await until(s, () => !document.querySelector(".deck-play").disabled);
      await panel(s, 0).locator(".deck-wave-detail").click();
      const box = await panel(s, 0).locator(".deck-wave-overview").boundingBox();
      assert.equal(box.width % 2, 0, `overview ${box.width} px wide`);
      assert.equal(box.x % 1, 0, `overview at ${box.x}`);
      await s.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await s.waitForCalls((c) => c.some((x) => x.cmd === "seek_deck"));
      assert.deepEqual(
        s.callsOf("seek_deck").map((c) => c.args),
        [{ deck: 0, positionMs: 90000 }],
      );
      assert.equal((await h.call("deck_status", { deck: 0 })).positionMs, 90000);
      await textIs(s, 0, ".deck-time", "1:30 / 3:00");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("dragging the seek slider moves the time and sends one seek, on release", async () => {
    const { h, ids } = await library({ Drag: { seconds: 100 } });
    const s = await openPage(h);
    try {
      await mixMode(s);
      await loadFromRow(s, "Drag", ids.Drag, 0);
      await until(s, () => !document.querySelector(".deck-seek").disabled);
      const box = await panel(s, 0).locator(".deck-seek").boundingBox();
      const y = box.y + box.height / 2;
      await s.page.mouse.move(box.x + 4, y);
      await s.page.mouse.down();
      for (let i = 1; i <= 10; i++) await s.page.mouse.move(box.x + (box.width * i) / 20, y);
      await textIs(s, 0, ".deck-time", "0:50 / 1:40");
      // Polls land meanwhile and don't pull the slider back.
      await s.polled();
      assert.equal(await panel(s, 0).locator(".deck-time").innerText(), "0:50 / 1:40");
      assert.equal(s.callsOf("seek_deck").length, 0);
      await s.page.mouse.up();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "seek_deck"));
      await s.settled();
      const seeks = s.callsOf("seek_deck");
      assert.equal(seeks.length, 1);
      assert.ok(Math.abs(seeks[0].args.positionMs - 50000) < 1000, `${seeks[0].args.positionMs}`);
      const native = await h.call("deck_status", { deck: 0 });
      assert.ok(Math.abs(native.positionMs - seeks[0].args.positionMs) < 1, `${native.positionMs}`);
      await textIs(s, 0, ".deck-time", "0:50 / 1:40");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("the playhead moves with each 200 ms poll while the deck plays, and only then", async () => {
    // At the output's own rate, so the deck plays in real time.
    const { h, ids } = await library({ Play: { seconds: 60, rate: 48000 } });
    const s = await openPage(h, { clock: true });
    try {
      await mixMode(s);
      await loadFromRow(s, "Play", ids.Play, 0);
      await textIs(s, 0, ".deck-track", "Play");
      await waitForColored(s, 0);
      const polls = () => s.callsOf("deck_status").length;
      const poll = async () => {
        const n = polls();
        await s.page.clock.runFor(200);
        await s.waitForCalls(() => polls() >= n + 2);
        await s.settled();
      };
      await poll();
      await until(s, () => !document.querySelector(".deck-play").disabled);
      await panel(s, 0).locator(".deck-play").click();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "play_deck"));
      await poll();
      await textIs(s, 0, ".deck-play", "⏸");
      const heads = [];
      for (let i = 0; i < 3; i++) {
        // At least 0.7 s of the track played since the last poll, however long
        // that took here.
        const from = (await h.call("deck_status", { deck: 0 })).positionMs;
        while ((await h.call("deck_status", { deck: 0 })).positionMs < from + 700)
          await new Promise((r) => setTimeout(r, 20));
        const still = await canvasFacts(s, 0, ".deck-wave-overview");
        await poll();
        const moved = await canvasFacts(s, 0, ".deck-wave-overview");
        const detail = await canvasFacts(s, 0, ".deck-wave-detail");
        heads.push([still.white[0], moved.white[0], detail.white[0]]);
      }
      // Between polls nothing moves; each poll moves both playheads on.
      for (let i = 1; i < heads.length; i++) {
        assert.equal(heads[i][0], heads[i - 1][1], `overview moved between polls: ${heads}`);
        assert.ok(heads[i][1] > heads[i - 1][1], `overview: ${heads}`);
        assert.ok(heads[i][2] > heads[i - 1][2], `detail: ${heads}`);
      }
      const status = await h.call("deck_status", { deck: 0 });
      assert.equal(status.playing, true);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("the pitch slider sends the rate at once and shows 4.5% for 1.045 after the poll", async () => {
    const { h, ids } = await library({ Pitch: { seconds: 20 } });
    const s = await openPage(h);
    try {
      await mixMode(s);
      await loadFromRow(s, "Pitch", ids.Pitch, 1);
      await until(s, () => !document.querySelectorAll(".pitch-slider")[1].disabled);
      await panel(s, 1)
        .locator(".pitch-slider")
        .evaluate((el) => {
          const set = Object.getOwnPropertyDescriptor(
            window.HTMLInputElement.prototype,
            "value",
          ).set;
          set.call(el, "1.045");
          el.dispatchEvent(new window.Event("input", { bubbles: true }));
        });
      await s.waitForCalls((c) => c.some((x) => x.cmd === "set_deck_rate"));
      assert.deepEqual(s.callsOf("set_deck_rate")[0].args, { deck: 1, rate: 1.045 });
      await textIs(s, 1, ".pitch-value", "4.5%");
      assert.equal(await panel(s, 0).locator(".pitch-value").innerText(), "0.0%");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("loading onto deck B while A plays keeps A playing", async () => {
    const { h, ids } = await library({
      First: { seconds: 40, freq: 200 },
      Second: { seconds: 25, freq: 2500 },
    });
    const s = await openPage(h);
    try {
      await mixMode(s);
      await loadFromRow(s, "First", ids.First, 0);
      await until(s, () => !document.querySelector(".deck-play").disabled);
      await panel(s, 0).locator(".deck-play").click();
      await textIs(s, 0, ".deck-play", "⏸");
      await loadFromRow(s, "Second", ids.Second, 1);
      await textIs(s, 1, ".deck-track", "Second");
      await waitForColored(s, 1);
      await textIs(s, 1, ".deck-time", "0:00 / 0:25");
      assert.equal(await panel(s, 0).locator(".deck-track").innerText(), "First");
      assert.equal(await panel(s, 1).locator(".deck-play").innerText(), "▶");
      const [a, b] = [
        await h.call("deck_status", { deck: 0 }),
        await h.call("deck_status", { deck: 1 }),
      ];
      assert.equal(a.playing, true);
      assert.ok(a.positionMs > 0);
      assert.equal(b.playing, false);
      await s.polled();
      assert.equal(await panel(s, 0).locator(".deck-play").innerText(), "⏸");
      await s.screenshot("decks-two-loaded");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a failed load keeps the old track and its waveforms and shows the banner", async () => {
    const { h, ids } = await library({ Kept: { seconds: 20 }, Gone: { seconds: 20 } });
    const s = await openPage(h);
    try {
      await mixMode(s);
      await loadFromRow(s, "Kept", ids.Kept, 0);
      await textIs(s, 0, ".deck-track", "Kept");
      await waitForColored(s, 0);
      const before = await canvasFacts(s, 0, ".deck-wave-overview");
      rmSync(h.path("t2.wav"));
      await loadFromRow(s, "Gone", ids.Gone, 0);
      await s.page.waitForSelector(".banner.err");
      assert.equal(
        await s.page.locator(".banner").innerText(),
        "Could not load deck A: track's file could not be found on disk — try Scan library first (click to dismiss)",
      );
      assert.equal(await panel(s, 0).locator(".deck-track").innerText(), "Kept");
      assert.equal(s.callsOf("track_waveform").length, 1);
      const now = await canvasFacts(s, 0, ".deck-wave-overview");
      assert.equal(now.colored, before.colored);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("each operation's failure shows its own banner; the crossfader keeps its new value", async () => {
    const { h, ids } = await library({ Fails: { seconds: 20 } });
    const s = await openPage(h);
    try {
      await mixMode(s);
      await loadFromRow(s, "Fails", ids.Fails, 1);
      await until(s, () => !document.querySelectorAll(".deck-play")[1].disabled);
      const b = panel(s, 1);
      const setRange = (loc, value) =>
        loc.evaluate((el, value) => {
          const set = Object.getOwnPropertyDescriptor(
            window.HTMLInputElement.prototype,
            "value",
          ).set;
          set.call(el, value);
          el.dispatchEvent(new window.Event("input", { bubbles: true }));
        }, value);
      const cases = [
        ["play_deck", () => b.locator(".deck-play").click(), "Deck B: "],
        ["seek_deck", () => b.locator(".deck-wave-overview").click(), "Deck B seek failed: "],
        [
          "set_deck_rate",
          () => setRange(b.locator(".pitch-slider"), "1.02"),
          "Deck B tempo failed: ",
        ],
        [
          "set_crossfader",
          () => setRange(s.page.locator(".crossfader"), "0.8"),
          "Crossfader failed: ",
        ],
      ];
      for (const [cmd, act, prefix] of cases) {
        s.override(cmd, () => ({ err: `${cmd} refused` }));
        await act();
        await s.waitForCalls((c) => c.some((x) => x.cmd === cmd));
        const want = `${prefix}${cmd} refused (click to dismiss)`;
        await until(s, (want) => document.querySelector(".banner.err")?.textContent === want, want);
      }
      assert.equal(await s.page.locator(".crossfader").inputValue(), "0.8");
      assert.deepEqual(s.callsOf("set_crossfader")[0].args, { position: 0.8 });
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("the crossfader shows the mixer's position when the page opens, and sends nothing before", async () => {
    const h = new Harness();
    // As a page that came back finds it: the fader moved hard to A.
    await h.call("set_crossfader", { position: 0 });
    let release;
    const s = await openPage(h, { beforeLoad: (s) => (release = s.hold("crossfader_position")) });
    try {
      await mixMode(s);
      await s.waitForCalls((c) => c.some((x) => x.cmd === "crossfader_position" && x.answered));
      const fader = s.page.locator(".crossfader");
      const box = await fader.boundingBox();
      const at = (f) => [box.x + box.width * f, box.y + box.height / 2];
      // A touch before the mixer's answer leaves the slider and the mixer.
      await s.page.mouse.click(...at(0.8));
      await s.settled();
      assert.equal(await fader.inputValue(), "0.5");
      assert.deepEqual(s.callsOf("set_crossfader"), []);
      release();
      await until(s, () => document.querySelector(".crossfader").value === "0");
      // From there, the slider moves the mixer.
      await s.page.mouse.click(...at(0.25));
      await s.waitForCalls((c) => c.some((x) => x.cmd === "set_crossfader"));
      const sent = s.callsOf("set_crossfader").map((c) => c.args.position);
      assert.equal(sent.length, 1);
      assert.ok(sent[0] > 0 && sent[0] < 0.5, `sent ${sent}`);
      assert.equal(await fader.inputValue(), String(sent[0]));
      assert.equal(await h.call("crossfader_position", {}), sent[0]);
      assert.equal(s.callsOf("crossfader_position").length, 1);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a waveform answering after a newer load of the same deck is dropped", async () => {
    const { h, ids } = await library({
      Low: { seconds: 20, freq: 100 },
      High: { seconds: 20, freq: 3500 },
    });
    let release;
    const gate = new Promise((r) => (release = r));
    const s = await openPage(h, {
      beforeLoad: (s) =>
        s.override("track_waveform", async (args) => {
          if (args.trackId === ids.Low) await gate;
          return JSON.parse(await h.send("track_waveform", args));
        }),
    });
    try {
      await mixMode(s);
      await loadFromRow(s, "Low", ids.Low, 0);
      await s.waitForCalls((c) => c.some((x) => x.cmd === "track_waveform"));
      await loadFromRow(s, "High", ids.High, 0);
      await textIs(s, 0, ".deck-track", "High");
      await waitForColored(s, 0);
      const color = () =>
        panel(s, 0)
          .locator(".deck-wave-detail")
          .evaluate((c) => [...c.getContext("2d").getImageData(c.width - 3, 5, 1, 1).data]);
      const high = await color();
      release();
      await s.waitForCalls(
        (c) => c.filter((x) => x.cmd === "track_waveform" && x.replied).length === 2,
      );
      await s.settled();
      assert.deepEqual(await color(), high);
      // A high tone draws blue: the newer track's waveform stayed.
      assert.ok(high[2] > high[0], `${high}`);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("a track with no stored waveform draws the faint middle line and still plays", async () => {
    // Under 1024 frames: no waveform can be computed, so none is stored.
    const { h, ids } = await library({ Blip: { seconds: 0.05 } });
    const s = await openPage(h);
    try {
      await mixMode(s);
      await loadFromRow(s, "Blip", ids.Blip, 0);
      await textIs(s, 0, ".deck-track", "Blip");
      await s.waitForCalls((c) => c.some((x) => x.cmd === "track_waveform"));
      assert.equal(await h.call("track_waveform", { trackId: ids.Blip }), null);
      await until(s, () => !document.querySelector(".deck-play").disabled);
      for (const cls of [".deck-wave-detail", ".deck-wave-overview"])
        await faintLineOnly(s, 0, cls);
      assert.equal(await s.page.locator(".banner").count(), 0);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });

  it("Live: taller canvases, the tags, and the remaining time turning soon, then out", async () => {
    const { h, ids } = await library({ Ending: { seconds: 40 } });
    const s = await openPage(h, { scale: 2 });
    try {
      await mixMode(s);
      await loadFromRow(s, "Ending", ids.Ending, 0);
      await textIs(s, 0, ".deck-track", "Ending");
      await waitForColored(s, 0);
      // The stored waveform can come before the deck has decoded the file; the
      // remaining time is the deck's own, so wait for the deck to say it is loaded.
      await until(s, () => !document.querySelector(".deck-play").disabled);
      await s.page.getByRole("button", { name: "Live", exact: true }).click();
      await s.page.waitForSelector(".deck.deck-live");
      const a = panel(s, 0);
      assert.equal(await a.locator(".deck-tag").first().innerText(), "124.0 BPM");
      assert.equal(await a.locator(".deck-tag.key-pill").innerText(), "Am");
      const f = await canvasFacts(s, 0, ".deck-wave-detail");
      assert.equal(f.height, 208);
      assert.equal(f.width, f.cssWidth * 2);
      assert.ok(f.colored > 0);
      assert.equal((await canvasFacts(s, 0, ".deck-wave-overview")).height, 52);
      assert.equal(await a.locator(".deck-remaining-value").innerText(), "-0:40");
      assert.equal(await a.locator(".deck-remaining").getAttribute("class"), "deck-remaining");
      await h.call("seek_deck", { deck: 0, positionMs: 15000 });
      await a.locator(".deck-play").click();
      await until(
        s,
        () => document.querySelector(".deck-remaining")?.className === "deck-remaining soon",
      );
      await h.call("seek_deck", { deck: 0, positionMs: 35000 });
      await until(
        s,
        () => document.querySelector(".deck-remaining")?.className === "deck-remaining out",
      );
      await s.screenshot("decks-live");
      await a.locator(".deck-play").click();
      await until(
        s,
        () => document.querySelector(".deck-remaining")?.className === "deck-remaining",
      );
      assert.match(await a.locator(".deck-remaining-value").innerText(), /^-0:0\d$/);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
    }
  });
});
