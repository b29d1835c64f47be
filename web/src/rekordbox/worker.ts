// The worker that runs the import's and the export's native part for the page
// (jobs.ts): its calls go through the command door, so the collection's texts
// never reach the page's main thread; only the small result goes back.
import { CommandUpload, streamCommandParts } from "../lib/bridge";
import type { FromHelper, ToHelper } from "./helper";
import {
  readTextVia,
  runJob,
  trackPiece,
  type Door,
  type FromWorker,
  type ToWorker,
  type TrackPiece,
} from "./jobs";

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ToWorker>) => void) | null;
  postMessage(message: FromWorker): void;
};

interface Waiting {
  take?(part: string): void;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

// The first answers are gathered by one helper (helper.ts) and an export's tracks
// written by the others, a processor each, so this thread's time goes to reading.
function helperDoor(): Door {
  const processors = navigator.hardwareConcurrency || 2;
  const helpers = Array.from(
    { length: 1 + Math.max(1, Math.min(3, processors - 2)) },
    (_, i) =>
      new Worker(new URL("./helper.ts", import.meta.url), {
        type: "module",
        name: `rekordbox-${i}`,
      }),
  );
  const [fetcher, ...writers] = helpers;
  let nextId = 1;
  let nextWriter = 0;
  const waiting = new Map<number, Waiting>();
  const answered = (helper: Worker) => (e: MessageEvent<FromHelper>) => {
    const data = e.data;
    const call = waiting.get(data.id);
    if (!call) return;
    if ("part" in data) {
      try {
        call.take!(data.part);
      } catch (error) {
        waiting.delete(data.id);
        helper.postMessage({ id: data.id, kind: "stop" } satisfies ToHelper);
        call.reject(error);
      }
      return;
    }
    waiting.delete(data.id);
    if ("error" in data) call.reject(data.error);
    else call.resolve("piece" in data ? data.piece : undefined);
  };
  for (const helper of helpers) helper.onmessage = answered(helper);
  const ask = <T>(helper: Worker, message: ToHelper, take?: (part: string) => void) =>
    new Promise<T>((resolve, reject) => {
      waiting.set(message.id, { take, resolve: resolve as (value: unknown) => void, reject });
      helper.postMessage(message);
    });
  return {
    stream: (parts, take) =>
      ask<void>(fetcher, { id: nextId++, kind: "stream", message: [...parts] }, take),
    readText: (parts, take) =>
      ask<void>(fetcher, { id: nextId++, kind: "text", message: [...parts] }, take),
    upload: () => new CommandUpload(),
    writeTracks: (batch) =>
      ask<TrackPiece>(writers[nextWriter++ % writers.length], {
        id: nextId++,
        kind: "write",
        batch,
      }),
  };
}

// An engine without workers in workers does it all here.
const door: Door =
  typeof Worker === "function"
    ? helperDoor()
    : {
        stream: streamCommandParts,
        readText: readTextVia(streamCommandParts),
        upload: () => new CommandUpload(),
        writeTracks: (batch) => Promise.resolve(trackPiece(batch)),
      };

scope.onmessage = (e) => {
  const { id, job } = e.data;
  runJob(job, door).then(
    ({ summary, tracks }) => scope.postMessage({ id, done: true, summary, tracks }),
    (error: unknown) => scope.postMessage({ id, error: String(error) }),
  );
};
