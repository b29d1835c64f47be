// The worker that runs the import's and the export's native part for the page
// (jobs.ts): its calls go through the command door, so the collection's texts
// never reach the page's main thread; only the small result goes back.
import { CommandUpload, streamCommandParts } from "../lib/bridge";
import { runJob, type Door, type FromWorker, type ToWorker } from "./jobs";

const door: Door = {
  stream: streamCommandParts,
  upload: () => new CommandUpload(),
};

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ToWorker>) => void) | null;
  postMessage(message: FromWorker): void;
};

scope.onmessage = (e) => {
  const { id, job } = e.data;
  runJob(job, door).then(
    ({ summary, tracks }) => scope.postMessage({ id, done: true, summary, tracks }),
    (error: unknown) => scope.postMessage({ id, error: String(error) }),
  );
};
