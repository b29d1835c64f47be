// The worker that reads and writes rekordbox XML for the page: it gathers a
// job's answer text in parts, runs the job and sends the message text back in
// parts, so no single copy between the threads is large (see offload.ts).
import { PART_LENGTH, runJob, type FromWorker, type Job, type ToWorker } from "./jobs";

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ToWorker>) => void) | null;
  postMessage(message: FromWorker): void;
};

const parts = new Map<number, string[]>();

scope.onmessage = (e) => {
  const data = e.data;
  if ("part" in data) {
    const list = parts.get(data.id);
    if (list) list.push(data.part);
    else parts.set(data.id, [data.part]);
    return;
  }
  const reply = (parts.get(data.id) ?? []).join("");
  parts.delete(data.id);
  let result;
  try {
    result = runJob({ ...data.job, reply } as Job);
  } catch (error) {
    scope.postMessage({ id: data.id, error: String(error) });
    return;
  }
  const { message, tracks } = result;
  for (let at = 0; at < message.length; at += PART_LENGTH) {
    scope.postMessage({ id: data.id, part: message.slice(at, at + PART_LENGTH) });
  }
  scope.postMessage({ id: data.id, done: true, tracks });
};
