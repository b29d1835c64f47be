// The import's and the export's native calls and heavy steps, run in the XML
// worker: it asks for the file's text or the collection itself through the
// command door, turns the answer into the next message and sends that too, so
// no collection is parsed, built, copied or carried on the thread that draws
// the page. The steps are pure functions of the bridge's texts.
import { commandMessage, envelopeValue } from "../lib/bridge";
import { readRekordboxXml, toPayloadTree } from "./reader";
import type { ExportCollection, ImportPayload } from "./records";
import { writeRekordboxXml } from "./writer";

export type Job = { kind: "import"; source: string } | { kind: "export"; path: string };

export interface ImportSummary {
  tracks: number;
  cues: number;
  playlists: number;
}

// How the page and the worker talk: a job, and back its small result or its
// error text.
export type ToWorker = { id: number; job: Job };
export type FromWorker =
  | { id: number; done: true; summary: ImportSummary | null; tracks: number }
  | { id: number; error: string };

// Sends one message text and resolves with the answer's envelope text.
export type Send = (message: string) => Promise<string>;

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

/** Runs a flow's native part: for an import, reads the file, reads its XML and
 *  imports it; for an export, exports the collection, writes it as XML and
 *  writes the file. Throws the native error text of a failed call unchanged, or
 *  the reader's error. */
export async function runJob(
  job: Job,
  send: Send,
): Promise<{ summary: ImportSummary | null; tracks: number }> {
  if (job.kind === "import") {
    const reply = await send(commandMessage("read_text_file", { path: job.source }));
    const summary = envelopeValue<ImportSummary>(await send(importMessage(job.source, reply)));
    return { summary, tracks: summary.tracks };
  }
  const { message, tracks } = exportMessage(
    job.path,
    await send(commandMessage("export_collection")),
  );
  envelopeValue(await send(message));
  return { summary: null, tracks };
}
