// Runs the import's and the export's native part (jobs.ts) in a worker, so
// reading, writing or carrying a collection of any size never holds the page's
// main thread: the decks keep moving and every click is answered meanwhile.
// Only the job and its small result cross between the threads.
import type { FromWorker, ImportSummary, Job, ToWorker } from "./jobs";

interface Pending {
  resolve(result: { summary: ImportSummary | null; tracks: number }): void;
  reject(error: unknown): void;
}

let worker: Worker | null = null;
let nextId = 1;
const pending = new Map<number, Pending>();

function failAll(error: string) {
  for (const p of pending.values()) p.reject(error);
  pending.clear();
  worker?.terminate();
  worker = null;
}

function started(): Worker {
  if (worker) return worker;
  const w = new Worker(new URL("./worker.ts", import.meta.url), {
    type: "module",
    name: "rekordbox-xml",
  });
  w.onmessage = (e: MessageEvent<FromWorker>) => {
    const data = e.data;
    const p = pending.get(data.id);
    if (!p) return;
    pending.delete(data.id);
    if ("error" in data) p.reject(data.error);
    else p.resolve({ summary: data.summary, tracks: data.tracks });
  };
  w.onerror = (e) => {
    e.preventDefault();
    failAll(`the XML worker stopped: ${e.message || "unknown error"}`);
  };
  worker = w;
  return w;
}

/** Runs a job in the worker. Rejects with the job's error text (a native error
 *  unchanged, a page error in its standard text form). */
export function runOffMainThread(
  job: Job,
): Promise<{ summary: ImportSummary | null; tracks: number }> {
  const w = started();
  const id = nextId++;
  const result = new Promise<{ summary: ImportSummary | null; tracks: number }>(
    (resolve, reject) => {
      pending.set(id, { resolve, reject });
    },
  );
  w.postMessage({ id, job } satisfies ToWorker);
  return result;
}
