import { describe, expect, it } from "vitest";
import type { LibraryStats } from "../lib/types";
import { controllerFlag, libraryActionEnabled, preppedPercent } from "./status";

const stats = (total: number, prepped: number): LibraryStats => ({
  total,
  prepped,
  unprepped: total - prepped,
  missing_files: 0,
  pending_hash: 0,
  duplicate_tracks: 0,
  unplayed: 0,
});

describe("controllerFlag", () => {
  it.each([
    { connected: false, ports: [], text: "🎛 No controller", ok: false },
    { connected: false, ports: ["X"], text: "🎛 No controller (1 MIDI device seen)", ok: false },
    {
      connected: false,
      ports: ["X", "Y"],
      text: "🎛 No controller (2 MIDI devices seen)",
      ok: false,
    },
    { connected: true, ports: [], text: "🎛 Controller connected", ok: true },
    { connected: true, ports: ["X", "Y"], text: "🎛 Controller connected", ok: true },
  ])("$ports.length ports, connected $connected", ({ connected, ports, text, ok }) => {
    const flag = controllerFlag(connected, ports);
    expect(flag.text).toBe(text);
    expect(flag.ok).toBe(ok);
  });

  it("lists the port names in the tooltip", () => {
    expect(controllerFlag(false, ["X", "Y"]).title).toBe(
      "No DDJ-FLX4 among the MIDI devices found. ALSA MIDI reports: X, Y. If your controller IS in that list, its name isn't being matched — report that name as a bug.",
    );
  });
});

describe("preppedPercent", () => {
  it.each([
    [null, 0],
    [stats(0, 0), 0],
    [stats(3, 1), 33],
    [stats(3, 2), 67],
    [stats(200, 1), 1],
    [stats(200, 199), 100],
    [stats(8, 4), 50],
  ])("%o gives %i", (s, pct) => {
    expect(preppedPercent(s)).toBe(pct);
  });
});

describe("libraryActionEnabled", () => {
  it.each([
    [false, null, false],
    [false, stats(0, 0), false],
    [false, stats(1, 0), true],
    [true, stats(1, 0), false],
  ])("busy %s with %o: %s", (busy, s, enabled) => {
    expect(libraryActionEnabled(busy, s)).toBe(enabled);
  });
});
