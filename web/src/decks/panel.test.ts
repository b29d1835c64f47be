import { describe, expect, it } from "vitest";
import type { DeckStatus, LoadedTrack } from "../lib/types";
import { deckTags, pitchText, remainingText, remainingTime } from "./panel";

const status = (over: Partial<DeckStatus>): DeckStatus => ({
  loaded: true,
  playing: true,
  positionMs: 0,
  durationMs: 200_000,
  rate: 1,
  ...over,
});

describe("remainingTime", () => {
  it.each([
    ["175 s of 200 s at rate 1", status({ rate: 1 }), 175_000, "-0:25", "deck-remaining soon"],
    ["175 s at rate 1.25", status({ rate: 1.25 }), 175_000, "-0:20", "deck-remaining soon"],
    ["192 s at rate 1", status({ rate: 1 }), 192_000, "-0:08", "deck-remaining out"],
    [
      "192 s, paused: the number, no warning",
      status({ playing: false }),
      192_000,
      "-0:08",
      "deck-remaining",
    ],
    ["170 s at rate 1: 30 s is not soon yet", status({}), 170_000, "-0:30", "deck-remaining"],
    ["190 s at rate 1: 10 s is soon, not out", status({}), 190_000, "-0:10", "deck-remaining soon"],
    ["rate 0 counts as 1", status({ rate: 0 }), 100_000, "-1:40", "deck-remaining"],
    ["past the end stays at zero", status({}), 250_000, "-0:00", "deck-remaining out"],
    ["not loaded: zero, no warning", status({ loaded: false }), 0, "-0:00", "deck-remaining"],
  ])("%s", (_name, st, positionMs, text, className) => {
    const r = remainingTime(st, positionMs);
    expect(remainingText(r.ms)).toBe(text);
    expect(r.className).toBe(className);
  });
});

describe("pitchText", () => {
  it.each([
    [1, "0.0%"],
    [1.045, "4.5%"],
    [0.92, "-8.0%"],
    [1.08, "8.0%"],
    // The rates as the native side's 32-bit floats report them.
    [Math.fround(1.045), "4.5%"],
    [Math.fround(0.92), "-8.0%"],
    [0.9999, "0.0%"],
  ])("rate %f reads %s", (rate, text) => {
    expect(pitchText(rate)).toBe(text);
  });
});

describe("deckTags", () => {
  const info = (bpm: number | null, key: string | null): LoadedTrack => ({
    trackId: 1,
    title: "T",
    artist: "A",
    durationMs: 1000,
    bpm,
    key,
  });
  it.each([
    [
      "tempo and key at rate 1",
      info(124, "Am"),
      1,
      { bpm: "124.0 BPM", key: "Am", effective: null },
    ],
    [
      "effective tempo off rate 1",
      info(128, null),
      1.05,
      { bpm: "128.0 BPM", key: null, effective: "→ 134.4" },
    ],
    ["no tempo known", info(null, "C"), 0.95, { bpm: null, key: "C", effective: "→ —" }],
  ])("%s", (_name, i, rate, tags) => {
    expect(deckTags(i, rate)).toEqual(tags);
  });
});
