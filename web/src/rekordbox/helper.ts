// A helper of the XML worker (worker.ts), on a thread of its own, that carries
// the worker's large texts through the command door: the engine hands a
// response to the thread that asked in small pieces, each a task of that
// thread, so read in the worker a collection's answer would take the reader's
// own time, piece by piece. Here each part of an answer is gathered whole (a
// file's text decoded too) and passed on in one message, and the parts of the
// worker's messages are packed and sent as the worker makes them. Others write
// batches of an export's tracks, side by side.
import { CommandUpload, streamCommandParts } from "../lib/bridge";
import { readTextVia, trackPiece, type TrackPiece } from "./jobs";

export type ToHelper =
  | { id: number; kind: "stream" | "text"; message: string[] }
  | { id: number; kind: "part" | "first" | "finish"; text: string }
  | { id: number; kind: "write"; batch: string }
  | { id: number; kind: "stop" | "abandon" };
export type FromHelper =
  | { id: number; part: string }
  | { id: number; done: true }
  | { id: number; piece: TrackPiece }
  | { id: number; error: string };

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ToHelper>) => void) | null;
  postMessage(message: FromHelper): void;
};

// Calls whose reader has failed: the rest of their answer is given up.
const stopped = new Set<number>();
// The worker's messages being sent, by call.
const uploads = new Map<number, CommandUpload>();
const readText = readTextVia(streamCommandParts);

function answer(id: number, call: (take: (part: string) => void) => Promise<unknown>): void {
  const take = (part: string) => {
    if (stopped.has(id)) throw new Error("stopped");
    scope.postMessage({ id, part });
  };
  call(take)
    .then(
      () => scope.postMessage({ id, done: true }),
      (error: unknown) => {
        if (!stopped.has(id)) scope.postMessage({ id, error: String(error) });
      },
    )
    .finally(() => stopped.delete(id));
}

scope.onmessage = (e) => {
  const data = e.data;
  const { id } = data;
  switch (data.kind) {
    case "stop":
      stopped.add(id);
      return;
    case "abandon":
      uploads.get(id)?.abandon();
      uploads.delete(id);
      return;
    case "write":
      try {
        scope.postMessage({ id, piece: trackPiece(data.batch) });
      } catch (error) {
        scope.postMessage({ id, error: String(error) });
      }
      return;
    case "stream":
    case "text": {
      const { message } = data;
      answer(id, (take) => (data.kind === "text" ? readText : streamCommandParts)(message, take));
      return;
    }
  }
  let upload = uploads.get(id);
  if (!upload) uploads.set(id, (upload = new CommandUpload()));
  if (data.kind === "part") upload.part(data.text);
  else if (data.kind === "first") upload.first(data.text);
  else {
    uploads.delete(id);
    const { text } = data;
    const sending = upload;
    answer(id, (take) => sending.finish(text, take));
  }
};
