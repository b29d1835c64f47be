// The worker that runs the import's and the export's native part for the page
// (jobs.ts): its calls go through the command door, so the collection's texts
// never reach the page's main thread; only the small result goes back.
import { CommandUpload, streamCommandParts } from "../lib/bridge";
import type { FromHelper, ToHelper } from "./helper";
import {
  readTextVia,
  runJob,
  type Door,
  type FromWorker,
  type ToWorker,
  type TrackPiece,
  type Upload,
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

// The large texts travel through one helper (helper.ts) and an export's tracks
// are written by others, a processor each (started with the first export), so
// this thread's time goes to reading.
function helperDoor(): Door {
  const start = (name: string) => {
    const helper = new Worker(new URL("./helper.ts", import.meta.url), { type: "module", name });
    helper.onmessage = answered(helper);
    return helper;
  };
  let writers: Worker[] = [];
  let nextWriter = 0;
  let nextId = 1;
  const waiting = new Map<number, Waiting>();
  const answered = (from: Worker) => (e: MessageEvent<FromHelper>) => {
    const data = e.data;
    const call = waiting.get(data.id);
    if (!call) return;
    if ("part" in data) {
      try {
        call.take!(data.part);
      } catch (error) {
        waiting.delete(data.id);
        from.postMessage({ id: data.id, kind: "stop" } satisfies ToHelper);
        call.reject(error);
      }
      return;
    }
    waiting.delete(data.id);
    if ("error" in data) call.reject(data.error);
    else call.resolve("piece" in data ? data.piece : undefined);
  };
  const helper = start("rekordbox-texts");
  const send = (message: ToHelper) => helper.postMessage(message);
  const answer = (id: number, take: (part: string) => void, message: ToHelper) =>
    new Promise<void>((resolve, reject) => {
      waiting.set(id, { take, resolve, reject });
      send(message);
    });
  const ask = (kind: "stream" | "text", parts: Iterable<string>, take: (part: string) => void) => {
    const id = nextId++;
    return answer(id, take, { id, kind, message: [...parts] });
  };
  // A message sent by the helper, its parts handed over as they are made.
  const upload = (): Upload => {
    const id = nextId++;
    return {
      part: (text) => send({ id, kind: "part", text }),
      first: (text) => send({ id, kind: "first", text }),
      finish: async (text) => {
        const parts: string[] = [];
        await answer(id, (part) => void parts.push(part), { id, kind: "finish", text });
        return parts.join("");
      },
      abandon: () => send({ id, kind: "abandon" }),
    };
  };
  const writeTracks = (batch: string) =>
    new Promise<TrackPiece>((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve: resolve as (value: unknown) => void, reject });
      if (writers.length === 0) {
        const processors = navigator.hardwareConcurrency || 2;
        writers = Array.from({ length: Math.max(1, Math.min(3, processors - 2)) }, (_, i) =>
          start(`rekordbox-writer-${i + 1}`),
        );
      }
      writers[nextWriter++ % writers.length].postMessage({
        id,
        kind: "write",
        batch,
      } satisfies ToHelper);
    });
  return {
    stream: (parts, take) => ask("stream", parts, take),
    readText: (parts, take) => ask("text", parts, take),
    upload,
    writeTracks,
  };
}

// An engine without workers in workers reads the answers here.
const door: Door =
  typeof Worker === "function"
    ? helperDoor()
    : {
        stream: streamCommandParts,
        readText: readTextVia(streamCommandParts),
        upload: () => new CommandUpload(),
      };

scope.onmessage = (e) => {
  const { id, job } = e.data;
  runJob(job, door).then(
    ({ summary, tracks }) => scope.postMessage({ id, done: true, summary, tracks }),
    (error: unknown) => scope.postMessage({ id, error: String(error) }),
  );
};
