// The deck strip on a native side that opens the system's output as the
// program does, on a machine where no sound server answers and ALSA has no
// device: play is refused with the reason, shown in the play failure banner.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { importTracks, track, writeWav } from "./fixtures.mjs";
import { Harness, openPage, startRig, stopRig } from "./rig.mjs";

before(startRig);
after(stopRig);

// No server on this socket, no devices in this ALSA configuration.
function noSound(dir) {
  const alsa = join(dir, "no-devices.conf");
  writeFileSync(alsa, "# no sound devices\n");
  return {
    PULSE_SERVER: `unix:${join(dir, "no-server-here")}`,
    PULSE_RUNTIME_PATH: dir,
    XDG_RUNTIME_DIR: dir,
    HOME: dir,
    ALSA_CONFIG_PATH: alsa,
  };
}

describe("audio output", () => {
  it("with no output device, play shows the reason in the deck's banner", async () => {
    const quiet = mkdtempSync(join(tmpdir(), "vesko-no-sound-"));
    const h = new Harness({ audio: false, env: noSound(quiet) });
    writeWav(h.path("t1.wav"), { seconds: 20, rate: 8000 });
    await importTracks(h, [
      track(1, {
        title: "Silent Night",
        durationMs: 20000,
        location: { volumeKey: "letter:M", relPath: "t1.wav" },
      }),
    ]);
    const [{ id }] = (await h.call("search_tracks", { query: "" })).rows;
    const s = await openPage(h);
    try {
      await s.page.getByRole("button", { name: "Mix", exact: true }).click();
      await s.page.waitForSelector(".decks:not([hidden])");
      const row = s.page.locator(".table-scroll tbody tr", { hasText: "Silent Night" });
      await row.first().locator(".load-deck", { hasText: /^A$/ }).click();
      await s.waitForCalls((c) => c.some((x) => x.cmd === "load_track" && x.args.trackId === id));
      const deckA = s.page.locator(".deck").nth(0);
      await s.page.waitForFunction(() => !document.querySelectorAll(".deck-play")[0].disabled);
      await deckA.locator(".deck-play").click();
      await s.page.waitForSelector(".banner.err");
      assert.equal(
        await s.page.locator(".banner").innerText(),
        "Deck A: no audio output device: no output device available (click to dismiss)",
      );
      const status = await h.call("deck_status", { deck: 0 });
      assert.equal(status.playing, false);
      await s.polled();
      assert.equal(await deckA.locator(".deck-play").innerText(), "▶");
      await s.screenshot("decks-no-output-device");
      assert.match(h.stderr, /^\[audio\] no output device available — decks will be silent\n$/);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      await h.close();
      rmSync(quiet, { recursive: true, force: true });
    }
  });
});
