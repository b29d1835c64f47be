// The import's and the export's heavy steps as pure functions of the bridge's
// texts, so they can run off the page's main thread: the answer of
// `read_text_file` becomes the message of `import_collection`, the answer of
// `export_collection` the message of `write_text_file`. Neither parses, builds
// or copies a collection on the thread that draws the page.
import { commandMessage, envelopeValue } from "../lib/bridge";
import { readRekordboxXml, toPayloadTree } from "./reader";
import type { ExportCollection, ImportPayload } from "./records";
import { writeRekordboxXml } from "./writer";

export type Job =
  | { kind: "import"; source: string; reply: string }
  | { kind: "export"; path: string; reply: string };

// How the page and the worker talk: a job's answer text in parts, then the job;
// back, the message text in parts, then its end (or the job's error text).
export const PART_LENGTH = 1 << 18;

type JobHeader =
  Omit<Extract<Job, { kind: "import" }>, "reply"> | Omit<Extract<Job, { kind: "export" }>, "reply">;

export type ToWorker = { id: number; part: string } | { id: number; job: JobHeader };
export type FromWorker =
  | { id: number; part: string }
  | { id: number; done: true; tracks: number }
  | { id: number; error: string };

export interface JobResult {
  message: string;
  // The number of tracks exported; 0 for an import.
  tracks: number;
}

/** The `import_collection` message for the file at `source`, from the envelope
 *  text of its `read_text_file` answer. Throws the native error text of a failed
 *  read, or the reader's error. */
export function importMessage(source: string, reply: string): string {
  const parsed = readRekordboxXml(envelopeValue<string>(reply));
  const payload: ImportPayload = {
    source,
    productName: parsed.product.name,
    productVersion: parsed.product.version,
    tracks: parsed.tracks,
    playlists: toPayloadTree(parsed.playlists),
  };
  return commandMessage("import_collection", { payload });
}

/** The `write_text_file` message that writes the exported collection to `path`,
 *  from the envelope text of the `export_collection` answer. */
export function exportMessage(path: string, reply: string): JobResult {
  const collection = envelopeValue<ExportCollection>(reply);
  const contents = writeRekordboxXml(collection, { productName: "Vesko Studio" });
  return {
    message: commandMessage("write_text_file", { path, contents }),
    tracks: collection.tracks.length,
  };
}

export function runJob(job: Job): JobResult {
  return job.kind === "import"
    ? { message: importMessage(job.source, job.reply), tracks: 0 }
    : exportMessage(job.path, job.reply);
}
