// The import's and the export's native calls and heavy steps, run in the XML
// worker: it asks for the file's text or the collection itself through the
// command door, turns the answer into the next message and sends that too, so
// no collection is parsed, built, copied or carried on the thread that draws
// the page. The steps are pure functions of the bridge's texts.
import { PART_LENGTH, commandMessage, envelopeValue, jsonText, textParts } from "../lib/bridge";
import { readRekordboxXml, toPayloadTree } from "./reader";
import type { ExportCollection, ImportPayload } from "./records";
import { rekordboxXmlBlocks } from "./writer";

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

// Sends one message as its consecutive parts and resolves with the answer's
// envelope text.
export type Send = (parts: Iterable<string>) => Promise<string>;

export interface JobResult {
  parts: Iterable<string>;
  // The number of tracks exported; 0 for an import.
  tracks: number;
}

// Tracks written to the message text at a time: enough for a part, few enough
// that the text of a whole collection is never held at once.
const TRACKS_PER_PIECE = 2000;

// `open`, the pieces and `close` gathered into parts as they are made.
function* gathered(open: string, pieces: Iterable<string>, close: string): Generator<string> {
  let part = open;
  for (const piece of pieces) {
    part += piece;
    if (part.length >= PART_LENGTH) {
      yield* textParts(part);
      part = "";
    }
  }
  yield* textParts(part + close);
}

function* trackPieces(tracks: unknown[]): Generator<string> {
  for (let at = 0; at < tracks.length; at += TRACKS_PER_PIECE) {
    const text = jsonText(tracks.slice(at, at + TRACKS_PER_PIECE)).slice(1, -1);
    yield at === 0 ? text : `,${text}`;
  }
}

/** The parts of the `import_collection` message for the file at `source`, from
 *  the envelope text of its `read_text_file` answer; joined, they are the
 *  message. Throws the native error text of a failed read, or the reader's
 *  error. */
export function importMessage(source: string, reply: string): Iterable<string> {
  const parsed = readRekordboxXml(envelopeValue<string>(reply));
  const head: Omit<ImportPayload, "playlists"> = {
    source,
    productName: parsed.product.name,
    productVersion: parsed.product.version,
    tracks: [],
  };
  // The message with its tracks left empty ends in `[]}}}`.
  const open = commandMessage("import_collection", { payload: head }).slice(0, -4);
  const playlists = jsonText({ playlists: toPayloadTree(parsed.playlists) }).slice(1);
  return gathered(open, trackPieces(parsed.tracks), `],${playlists}}}`);
}

/** The parts of the `write_text_file` message that writes the exported collection
 *  to `path`, from the envelope text of the `export_collection` answer; the XML
 *  is written as it is sent. */
export function exportMessage(path: string, reply: string): JobResult {
  const collection = envelopeValue<ExportCollection>(reply);
  const blocks = rekordboxXmlBlocks(collection, { productName: "Vesko Studio" });
  // The message with empty contents ends in `""}}`.
  const open = commandMessage("write_text_file", { path, contents: "" }).slice(0, -3);
  function* pieces() {
    let first = true;
    for (const block of blocks) {
      yield jsonText(first ? block : `\n${block}`).slice(1, -1);
      first = false;
    }
  }
  return { parts: gathered(open, pieces(), '"}}'), tracks: collection.tracks.length };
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
    // The file's text is held by nothing once it is read, so it can go while
    // the payload is sent and imported.
    const message = importMessage(
      job.source,
      await send(textParts(commandMessage("read_text_file", { path: job.source }))),
    );
    const summary = envelopeValue<ImportSummary>(await send(message));
    return { summary, tracks: summary.tracks };
  }
  const { parts, tracks } = exportMessage(
    job.path,
    await send(textParts(commandMessage("export_collection"))),
  );
  envelopeValue(await send(parts));
  return { summary: null, tracks };
}
