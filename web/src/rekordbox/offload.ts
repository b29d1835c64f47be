// Runs the import's and the export's XML jobs (jobs.ts) in a worker, so reading
// or writing a collection of any size never holds the page's main thread: the
// decks keep moving and every click is answered meanwhile. Texts cross between
// the threads in parts of PART_LENGTH characters, one part per task, because a
// copy of a whole collection's text would itself hold the main thread.
import { PART_LENGTH, type FromWorker, type Job, type ToWorker } from "./jobs";

interface Pending {
  text: string;
  resolve(result: { message: string; tracks: number }): void;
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
    if ("part" in data) {
      // A rope: appending copies nothing.
      p.text += data.part;
    } else {
      pending.delete(data.id);
      if ("error" in data) p.reject(data.error);
      else p.resolve({ message: p.text, tracks: data.tracks });
    }
  };
  w.onerror = (e) => {
    e.preventDefault();
    failAll(`the XML worker stopped: ${e.message || "unknown error"}`);
  };
  worker = w;
  return w;
}

// Lets the page run between two parts, without the clamping of nested timers.
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** Runs a job in the worker: the answer text goes over in parts, and the message
 *  text comes back the same way. Rejects with the job's error text (a native
 *  error unchanged, a page error in its standard text form). */
export async function runOffMainThread(job: Job): Promise<{ message: string; tracks: number }> {
  const w = started();
  const id = nextId++;
  const { reply, ...header } = job;
  const result = new Promise<{ message: string; tracks: number }>((resolve, reject) => {
    pending.set(id, { text: "", resolve, reject });
  });
  for (let at = 0; at < reply.length; at += PART_LENGTH) {
    if (!pending.has(id)) break;
    w.postMessage({ id, part: reply.slice(at, at + PART_LENGTH) } satisfies ToWorker);
    await nextTask();
  }
  if (pending.has(id)) w.postMessage({ id, job: header } satisfies ToWorker);
  return result;
}
