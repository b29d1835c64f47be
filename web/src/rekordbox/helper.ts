// A helper of the XML worker (worker.ts), on a thread of its own, that gathers
// the large answers of the worker's calls: the engine hands a response to the
// thread that asked in small pieces, each a task of that thread, so read in the
// worker a collection's answer would take the reader's own time, piece by piece;
// here each part is gathered whole (a file's text decoded too) and passed on in
// one message.
import { streamCommandParts } from "../lib/bridge";
import { readTextVia } from "./jobs";

export type ToHelper =
  { id: number; kind: "stream" | "text"; message: string[] } | { id: number; kind: "stop" };
export type FromHelper =
  { id: number; part: string } | { id: number; done: true } | { id: number; error: string };

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ToHelper>) => void) | null;
  postMessage(message: FromHelper): void;
};

// Calls whose reader has failed: the rest of their answer is given up.
const stopped = new Set<number>();
const readText = readTextVia(streamCommandParts);

scope.onmessage = (e) => {
  const data = e.data;
  const { id } = data;
  if (data.kind === "stop") {
    stopped.add(id);
    return;
  }
  const take = (part: string) => {
    if (stopped.has(id)) throw new Error("stopped");
    scope.postMessage({ id, part });
  };
  (data.kind === "text" ? readText : streamCommandParts)(data.message, take)
    .then(
      () => scope.postMessage({ id, done: true }),
      (error: unknown) => {
        if (!stopped.has(id)) scope.postMessage({ id, error: String(error) });
      },
    )
    .finally(() => stopped.delete(id));
};
