import { describe, expect, it } from "vitest";
import {
  badgeTooltip,
  failureText,
  progressFill,
  progressHandler,
  roundedPercent,
  toastLine,
  toastTitle,
  type UpdateOffer,
  type UpdateProgress,
  type UpdaterEvent,
} from "./flow";

const offer: UpdateOffer = {
  rid: 3,
  available: true,
  currentVersion: "0.4.0",
  version: "0.5.0",
  date: null,
  body: "Faster scans.",
  rawJson: {},
};

function run(events: UpdaterEvent[]): UpdateProgress[] {
  const seen: UpdateProgress[] = [];
  const handle = progressHandler((p) => seen.push(p));
  events.forEach(handle);
  return seen;
}

const progress = (chunkLength: number): UpdaterEvent => ({
  event: "Progress",
  data: { chunkLength },
});

describe("roundedPercent", () => {
  it.each([
    [2_500_000, 10_000_000, 25],
    [1, 8, 13], // 12.5: halves go up
    [1, 200, 1], // 0.5
    [199, 200, 100], // 99.5
    [3, 8, 38], // 37.5
    [1, 3, 33],
    [2, 3, 67],
    [0, 7, 0],
    [536_870_912, 536_870_912, 100],
  ])("%i of %i is %i %%", (received, total, percent) => {
    expect(roundedPercent(received, total)).toBe(percent);
  });
});

describe("progressHandler", () => {
  it.each<[string, UpdaterEvent[], UpdateProgress[]]>([
    [
      "10,000,000 bytes in four chunks",
      [
        { event: "Started", data: { contentLength: 10_000_000 } },
        progress(2_500_000),
        progress(2_500_000),
        progress(2_500_000),
        progress(2_500_000),
        { event: "Finished", data: {} },
      ],
      [25, 50, 75, 100, 100],
    ],
    [
      "no length given",
      [{ event: "Started", data: {} }, progress(10), progress(10), { event: "Finished" }],
      ["unsized", 100],
    ],
    [
      "a length of 0",
      [{ event: "Started", data: { contentLength: 0 } }, progress(10), { event: "Finished" }],
      ["unsized", 100],
    ],
    [
      "a null length",
      [{ event: "Started", data: { contentLength: null } }, progress(10)],
      ["unsized"],
    ],
  ])("%s", (_name, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});

describe("texts", () => {
  it.each<[UpdateProgress | null, string]>([
    [null, "You're on 0.4.0. Updating takes a few seconds and restarts the app."],
    [0, "You're on 0.4.0. Downloading… 0%"],
    [75, "You're on 0.4.0. Downloading… 75%"],
    [99, "You're on 0.4.0. Downloading… 99%"],
    [100, "You're on 0.4.0. Installing…"],
    ["unsized", "You're on 0.4.0. Downloading…"],
  ])("the line at %s", (p, line) => {
    expect(toastLine(offer, p)).toBe(line);
  });

  it("names both versions and the download page", () => {
    expect(toastTitle(offer)).toBe("Version 0.5.0 is available");
    expect(badgeTooltip(offer)).toBe("Version 0.5.0 is available — you have 0.4.0");
    expect(failureText("the update package does not match its signature", "vesko.studio")).toBe(
      "Update failed: the update package does not match its signature. " +
        "You can still download it manually from vesko.studio/downloads.",
    );
    expect(progressFill("unsized")).toBe(0);
    expect(progressFill(50)).toBe(50);
  });
});
