import { describe, expect, it } from "vitest";
import {
  bandColor,
  decodeWaveformBlob,
  playheadX,
  rgbText,
  viewWindow,
  waveformBars,
} from "./waveform";

describe("bandColor", () => {
  it.each([
    [255, 0, 0, "rgb(242,89,77)"],
    [0, 255, 0, "rgb(191,204,115)"],
    [0, 0, 255, "rgb(89,179,255)"],
    [100, 100, 100, "rgb(174,157,149)"],
    [200, 100, 50, "rgb(222,119,95)"],
    [0, 0, 0, "rgb(0,0,0)"],
  ])("(%i, %i, %i) is %s", (low, mid, high, color) => {
    expect(bandColor(low, mid, high)).toBe(color);
  });
});

describe("decodeWaveformBlob", () => {
  it.each([
    ["the byte 1: no points", btoa("\x01"), []],
    ["the byte 2: another version", btoa("\x02"), null],
    ["text outside base64", "AQID$%^", null],
    ["the empty text", "", null],
    ["version 1 and two points", btoa("\x01\x0a\x14\x1e\xff\x00\x80"), [10, 20, 30, 255, 0, 128]],
    ["a trailing partial point is kept as bytes", btoa("\x01\x01\x02\x03\x04"), [1, 2, 3, 4]],
  ])("%s", (_name, text, bytes) => {
    const points = decodeWaveformBlob(text);
    if (bytes === null) expect(points).toBeNull();
    else {
      expect(points).toBeInstanceOf(Uint8Array);
      expect(Array.from(points!)).toEqual(bytes);
    }
  });
});

describe("viewWindow of the detail view", () => {
  // Seconds shown and the playhead's place across the width.
  it.each([
    ["120 s track at 3 s", 120_000, 3_000, 0, 12, 0.25],
    ["120 s track at 60 s", 120_000, 60_000, 54, 66, 0.5],
    ["120 s track at 118 s", 120_000, 118_000, 108, 120, 5 / 6],
    ["6 s track, whole", 6_000, 1_500, 0, 6, 0.25],
    ["no duration", 0, 0, 0, 0, 0],
  ])("%s", (_name, durationMs, positionMs, fromS, toS, playhead) => {
    const v = viewWindow(positionMs, durationMs, true);
    expect((v.start * durationMs) / 1000).toBeCloseTo(fromS, 9);
    expect(((v.start + v.width) * durationMs) / 1000).toBeCloseTo(toS, 9);
    expect(v.playhead).toBeCloseTo(playhead, 9);
  });

  it("the whole view of a 6 s track is the same window", () => {
    expect(viewWindow(1_500, 6_000, true)).toEqual(viewWindow(1_500, 6_000, false));
  });
});

function bars(
  W: number,
  H: number,
  bytes: number[] | Uint8Array,
  pos: number,
  dur: number,
  zoomed: boolean,
) {
  const out: [number, number, number, string][] = [];
  waveformBars(W, H, Uint8Array.from(bytes), pos, dur, zoomed, (x, top, height, rgb) =>
    out.push([x, top, height, rgbText(rgb)]),
  );
  return out;
}

describe("waveformBars", () => {
  it.each([
    [
      "fewer points than columns repeat them; silent columns stay empty",
      4,
      10,
      [255, 0, 0, 0, 0, 0],
      [
        [0, 0, 10, "rgb(242,89,77)"],
        [1, 0, 10, "rgb(242,89,77)"],
      ],
    ],
    [
      "more points than columns take each band's largest; a trailing partial point is ignored",
      2,
      10,
      [10, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 51, 255],
      [
        [0, 5 - (200 / 255) * 5, 2 * (200 / 255) * 5, bandColor(10, 200, 0)],
        [1, 4, 2, "rgb(89,179,255)"],
      ],
    ],
    ["a bar is at least 1 px each way", 1, 10, [1, 0, 0], [[0, 4, 2, "rgb(242,89,77)"]]],
    ["a silent track draws no bars", 3, 10, [0, 0, 0, 0, 0, 0], []],
  ])("%s", (_name, W, H, bytes, want) => {
    expect(bars(W, H, bytes, 0, 1000, false)).toEqual(want);
  });

  it("zoomed on a 120 s track at 60 s: the 54..66 s points", () => {
    // 40 points a second; each point's low band is its whole second, so a
    // column's height tells which second it shows.
    const data = new Uint8Array(120 * 40 * 3);
    for (let i = 0; i < 120 * 40; i++) data[i * 3] = Math.floor(i / 40);
    const got = bars(12, 255 * 2, data, 60_000, 120_000, true);
    expect(got.map(([x]) => x)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(got.map(([, , h]) => h / 2)).toEqual([54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65]);
  });
});

describe("playheadX", () => {
  it.each([
    ["whole view, middle", 500, 90_000, 180_000, false, 250],
    ["whole view, no duration", 500, 10, 0, false, 0],
    ["detail, 120 s track at 3 s", 480, 3_000, 120_000, true, 120],
    ["detail, 120 s track at 60 s", 480, 60_000, 120_000, true, 240],
    ["detail, 120 s track at 118 s", 480, 118_000, 120_000, true, 400],
  ])("%s", (_name, W, pos, dur, zoomed, x) => {
    expect(playheadX(W, pos, dur, zoomed)).toBe(x);
  });
});
