import { describe, expect, it } from "vitest";
import type { UpdateOffer, UpdaterEvent } from "./flow";
import { downloadAndInstall, listenForUpdaterEvents, type Call } from "./updater";

const offerWith = (rid: number): UpdateOffer => ({
  rid,
  available: true,
  currentVersion: "0.4.0",
  version: "0.5.0",
  date: null,
  body: null,
  rawJson: {},
});

describe("downloadAndInstall", () => {
  it("hands each pushed event to the download of its handle, only while it runs", async () => {
    const target = {} as Window;
    listenForUpdaterEvents(target);
    const push = target.__veskoUpdaterEvent!;
    let finish: (v: unknown) => void = () => {};
    const calls: [string, unknown][] = [];
    const call = ((name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      return new Promise<unknown>((resolve) => (finish = resolve));
    }) as Call;

    const seen: UpdaterEvent[] = [];
    const done = downloadAndInstall(call, offerWith(7), (e) => seen.push(e));
    push({ rid: 7, event: "Started", data: { contentLength: 4 } });
    push({ rid: 8, event: "Progress", data: { chunkLength: 1 } }); // another update's
    push({ rid: 7, event: "Progress", data: { chunkLength: 4 } });
    finish(null);
    await done;
    push({ rid: 7, event: "Finished" }); // after the call: nobody listens
    expect(calls).toEqual([["plugin:updater|download_and_install", { rid: 7 }]]);
    expect(seen.map((e) => e.event)).toEqual(["Started", "Progress"]);
  });

  it("stops listening when the update fails", async () => {
    const target = {} as Window;
    listenForUpdaterEvents(target);
    const seen: UpdaterEvent[] = [];
    const call = (() => Promise.reject("the update package timed out: x")) as Call;
    await expect(downloadAndInstall(call, offerWith(9), (e) => seen.push(e))).rejects.toBe(
      "the update package timed out: x",
    );
    target.__veskoUpdaterEvent!({ rid: 9, event: "Finished" });
    expect(seen).toEqual([]);
  });
});
