// The worker that runs the import's and the export's native part for the page
// (jobs.ts): its calls go through the command door, so the collection's texts
// never reach the page's main thread; only the small result goes back.
import { CommandUpload, streamCommandParts } from "../lib/bridge";
import type { FromHelper, ToHelper } from "./helper";
import { readTextVia, runJob, type Door, type FromWorker, type ToWorker } from "./jobs";

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ToWorker>) => void) | null;
  postMessage(message: FromWorker): void;
};

interface Waiting {
  take(part: string): void;
  resolve(): void;
  reject(error: unknown): void;
}

// The first answers are gathered by a helper (helper.ts), so this thread's time
// goes to reading them.
function helperDoor(): Door {
  const helper = new Worker(new URL("./helper.ts", import.meta.url), {
    type: "module",
    name: "rekordbox-answers",
  });
  let nextId = 1;
  const waiting = new Map<number, Waiting>();
  helper.onmessage = (e: MessageEvent<FromHelper>) => {
    const data = e.data;
    const call = waiting.get(data.id);
    if (!call) return;
    if ("part" in data) {
      try {
        call.take(data.part);
      } catch (error) {
        waiting.delete(data.id);
        helper.postMessage({ id: data.id, kind: "stop" } satisfies ToHelper);
        call.reject(error);
      }
      return;
    }
    waiting.delete(data.id);
    if ("error" in data) call.reject(data.error);
    else call.resolve();
  };
  const ask = (kind: "stream" | "text", parts: Iterable<string>, take: (part: string) => void) =>
    new Promise<void>((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { take, resolve, reject });
      helper.postMessage({ id, kind, message: [...parts] } satisfies ToHelper);
    });
  return {
    stream: (parts, take) => ask("stream", parts, take),
    readText: (parts, take) => ask("text", parts, take),
    upload: () => new CommandUpload(),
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
