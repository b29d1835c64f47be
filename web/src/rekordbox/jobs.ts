// The import's and the export's native calls and heavy steps, run in the XML
// worker: it asks for the file's text or the collection itself through the
// command door, turns the answer into the next message and sends that too, so
// no collection is parsed, built, copied or carried on the thread that draws
// the page. Each reads its first answer as it comes and sends the next message
// as it is made, so the crossing, the reading and the writing overlap.
import { PART_LENGTH, commandMessage, envelopeValue, jsonText, textParts } from "../lib/bridge";
import { CollectionReader, toPayloadTree, type CollectionRest } from "./reader";
import type {
  CollectionTrack,
  ExportCollection,
  ExportTrack,
  ImportPayload,
  PlaylistNode,
} from "./records";
import { rekordboxTrackLines, rekordboxXmlHead, rekordboxXmlTail } from "./writer";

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

// How a job reaches the native side.
export interface Door {
  // Sends one message as its consecutive parts, giving the answer's envelope text
  // to `take` in parts, in order, as they come.
  stream(parts: Iterable<string>, take: (part: string) => void): Promise<void>;
  // The same for a call that answers a text: the text is given to `take` in
  // pieces as it comes; a failed call rejects with its native error text.
  readText(parts: Iterable<string>, take: (text: string) => void): Promise<void>;
  // A message whose parts are sent as they are made.
  upload(): Upload;
  // The `write_text_file` contents written for a batch of exported tracks, given
  // as the JSON text of their list's members (see trackPiece), on a thread of
  // its own; without it the batch is written here.
  writeTracks?(batch: string): Promise<TrackPiece>;
}

/** A door's `readText` made from its `stream`: the text read in this thread. */
export function readTextVia(stream: Door["stream"]): Door["readText"] {
  return async (parts, take) => {
    const envelope = new EnvelopeText();
    await stream(parts, (part) => {
      const text = envelope.push(part);
      if (text !== "") take(text);
    });
    const rest = envelope.end();
    if (rest !== "") take(rest);
  };
}

/** The XML lines of some exported tracks after a line feed, as the text of the
 *  `write_text_file` message's contents, and how many tracks they are. */
export interface TrackPiece {
  text: string;
  tracks: number;
}

function trackPieceOf(tracks: ExportTrack[]): TrackPiece {
  return { text: jsonText(`\n${rekordboxTrackLines(tracks)}`).slice(1, -1), tracks: tracks.length };
}

/** The piece of a batch given as the JSON text of its tracks' list members. */
export function trackPiece(batch: string): TrackPiece {
  return trackPieceOf(JSON.parse(`[${batch}]`) as ExportTrack[]);
}

export interface Upload {
  part(text: string): void;
  first(text: string): void;
  finish(last: string): Promise<string>;
  abandon(): void;
}

// Tracks written to the message text at a time: enough for a part, few enough
// that the text of a whole collection is never held at once.
const TRACKS_PER_PIECE = 2000;

// A lone surrogate, which JSON.stringify writes as an escape.
const LONE_SURROGATE = /\\ud[89a-f]/i;

// The JSON text of tracks as read: plain JSON.stringify, which is quicker than the
// message's own form and the same for values that hold no undefined (the reader
// leaves none) and no lone surrogate (checked).
function tracksText(tracks: CollectionTrack[]): string {
  const text = JSON.stringify(tracks);
  return LONE_SURROGATE.test(text) ? jsonText(tracks) : text;
}

const BACKSLASH = 0x5c;

// The longest start of `text`, up to `cut`, that ends no escape of a JSON string
// half-way.
function escapeFree(text: string, cut: number): number {
  if (cut <= 0) return 0;
  const last = text.lastIndexOf("\\", cut - 1);
  if (last < 0 || last < cut - 6) return cut;
  let run = last;
  while (run > 0 && text.charCodeAt(run - 1) === BACKSLASH) run--;
  // An even run of backslashes ends in an escaped backslash.
  if ((last - run) % 2 === 1) return cut;
  const length = text.charCodeAt(last + 1) === 0x75 ? 6 : 2;
  return last + length > cut ? last : cut;
}

const OK_STRING = '{"ok":"';

/** The text of a string answer's envelope, `{"ok":"…"}`, read from the envelope's
 *  parts: each gives as much of the text as it completes. Any other envelope is
 *  read whole at the end, where an error's text is thrown. */
export class EnvelopeText {
  private carry = "";
  private form: "text" | "other" | null = null;
  private closed = false;

  push(part: string): string {
    let text = this.carry === "" ? part : this.carry + part;
    this.carry = "";
    if (this.form === null) {
      if (text.length < OK_STRING.length) {
        this.carry = text;
        return "";
      }
      this.form = text.startsWith(OK_STRING) ? "text" : "other";
      if (this.form === "text") text = text.slice(OK_STRING.length);
    }
    if (this.form === "other") {
      this.carry = text;
      return "";
    }
    const length = text.length;
    // Inside the text every quote is escaped: an unescaped one is its end.
    let cut: number;
    if (text.endsWith('"}') && unescapedQuote(text, length - 2)) {
      cut = length - 2;
      this.closed = true;
    } else if (text.endsWith('"') && unescapedQuote(text, length - 1)) {
      cut = length - 1;
    } else {
      cut = escapeFree(text, length);
    }
    if (cut < length && !this.closed) this.carry = text.slice(cut);
    return cut > 0 ? (JSON.parse(`"${text.slice(0, cut)}"`) as string) : "";
  }

  end(): string {
    const text = this.carry;
    this.carry = "";
    if (this.form !== "text") return envelopeValue<string>(text);
    if (!this.closed) throw new Error("the answer's text was cut short");
    return "";
  }
}

// Whether the quote at `at` ends a string: no odd run of backslashes escapes it.
function unescapedQuote(text: string, at: number): boolean {
  let run = at;
  while (run > 0 && text.charCodeAt(run - 1) === BACKSLASH) run--;
  return (at - run) % 2 === 0;
}

// The `import_collection` message, made as the collection is read: its track list
// first, sent in parts as they fill, then the crates and the rest once the whole
// file is read.
class ImportMessage {
  private part: string;
  private tracks: CollectionTrack[] = [];
  private pieces = 0;

  constructor(private readonly send: (part: string) => void) {
    // The message with only an empty track list ends in `[]}}}`.
    this.part = commandMessage("import_collection", { payload: { tracks: [] } }).slice(0, -4);
  }

  track(track: CollectionTrack): void {
    this.tracks.push(track);
    if (this.tracks.length === TRACKS_PER_PIECE) this.flush();
  }

  private flush(): void {
    if (this.tracks.length === 0) return;
    const text = tracksText(this.tracks).slice(1, -1);
    this.tracks = [];
    this.part += this.pieces++ === 0 ? text : `,${text}`;
    if (this.part.length >= PART_LENGTH) {
      for (const part of textParts(this.part)) this.send(part);
      this.part = "";
    }
  }

  /** The message's last parts, the very last one last. */
  end(source: string, rest: CollectionRest<{ rekordboxId: string }>): string[] {
    this.flush();
    const tail: Omit<ImportPayload, "tracks"> = {
      playlists: toPayloadTree(rest.playlists),
      source,
      productName: rest.product.name,
      productVersion: rest.product.version,
    };
    return [...textParts(`${this.part}],${jsonText(tail).slice(1)}}}`)];
  }
}

/** Imports the file at `source`: asks for its text, reads the XML as the text comes and
 *  sends the `import_collection` message as it is made, so neither the text nor the
 *  payload is ever held whole. Throws the native error text of a failed call
 *  unchanged, or the reader's error; a message left half-sent is given up. */
export async function importCollection(source: string, door: Door): Promise<ImportSummary> {
  const upload = door.upload();
  const message = new ImportMessage((part) => upload.part(part));
  const reader = new CollectionReader((track) => message.track(track));
  try {
    await door.readText(textParts(commandMessage("read_text_file", { path: source })), (text) =>
      reader.push(text),
    );
    const parts = message.end(source, reader.end());
    const last = parts.pop()!;
    for (const part of parts) upload.part(part);
    return envelopeValue<ImportSummary>(await upload.finish(last));
  } catch (error) {
    upload.abandon();
    throw error;
  }
}

const TRACKS_OPEN = '{"ok":{"tracks":[';
// Where one track ends and the next begins, and where the track list ends, in the
// native side's compact text, whose track records begin with `rekordboxId` and are
// followed by the crates. In valid JSON neither can lie inside a string: the quote
// after "{" or "," can't be a closing one, as no bare word follows a string.
const NEXT_TRACK = '},{"rekordboxId":';
const TRACKS_END = '}],"playlists":';

/** The `export_collection` answer read from its envelope's parts: its tracks are
 *  handed over a batch at a time as their text completes, as the JSON text of their
 *  list's members (parsed in one go, quicker than piece by piece), and the rest at
 *  the end. An answer of any other form is read whole
 *  at the end, where an error's text is thrown, and its tracks handed over read. */
export class ExportAnswer {
  // The text not yet handed over: from the start of a track, or its "," before it.
  private text = "";
  private form: "tracks" | "rest" | "other" | null = null;

  constructor(private readonly hand: (batch: string | ExportTrack[]) => void) {}

  push(part: string): void {
    let text = this.text + part;
    if (this.form === null) {
      if (text.length < TRACKS_OPEN.length) {
        this.text = text;
        return;
      }
      this.form = text.startsWith(TRACKS_OPEN) ? "tracks" : "other";
      if (this.form === "tracks") text = text.slice(TRACKS_OPEN.length);
    }
    this.text = text;
    // A list whose tracks have all been handed over goes on with its end.
    if (this.form !== "tracks" || text.startsWith("]")) {
      if (this.form === "tracks") this.form = "rest";
      return;
    }
    // The search for the list's end starts where the part before could have cut it.
    const end = text.indexOf(
      TRACKS_END,
      Math.max(0, text.length - part.length - TRACKS_END.length),
    );
    let whole: number;
    if (end >= 0) {
      whole = end + 1;
      this.form = "rest";
    } else {
      whole = text.lastIndexOf(NEXT_TRACK) + 1;
    }
    if (whole > 0) {
      this.hand(text.slice(text.charCodeAt(0) === 0x2c ? 1 : 0, whole));
      this.text = text.slice(whole);
    }
  }

  /** Reads the rest; gives the crates. */
  end(): PlaylistNode[] {
    const text = this.text;
    this.text = "";
    let rest: ExportCollection;
    if (this.form === "other" || this.form === null) {
      rest = envelopeValue<ExportCollection>(text);
    } else {
      // The tracks not handed over yet and what follows them, in the collection's
      // object.
      const from = this.form === "tracks" && text.charCodeAt(0) === 0x2c ? 1 : 0;
      try {
        if (!text.endsWith("}")) throw new Error();
        rest = JSON.parse(`{"tracks":[${text.slice(from, -1)}`) as ExportCollection;
      } catch {
        throw new Error("the collection's answer was cut short");
      }
    }
    const tracks = rest.tracks ?? [];
    if (tracks.length > 0) this.hand(tracks);
    return rest.playlists ?? [];
  }
}

/** Exports the collection to `path`: asks for it, writes its tracks as XML as they come
 *  (by the door's writers when it has them, side by side, added in order) and sends
 *  the `write_text_file` message as it is written, the head last, once the
 *  number of tracks is known. Throws the native error text of a failed call
 *  unchanged; a message left half-sent is given up. Resolves with the number of tracks
 *  written. */
export async function exportCollection(path: string, door: Door): Promise<number> {
  const upload = door.upload();
  let part = "";
  let tracks = 0;
  const add = (text: string) => {
    part += text;
    if (part.length >= PART_LENGTH) {
      for (const piece of textParts(part)) upload.part(piece);
      part = "";
    }
  };
  const added = (piece: TrackPiece) => {
    tracks += piece.tracks;
    add(piece.text);
  };
  // Batches handed to the door's writers are written side by side and added in
  // their order.
  let written: Promise<void> = Promise.resolve();
  const answer = new ExportAnswer((batch) => {
    if (typeof batch !== "string")
      return void (written = written.then(() => added(trackPieceOf(batch))));
    if (!door.writeTracks) return void (written = written.then(() => added(trackPiece(batch))));
    const piece = door.writeTracks(batch);
    piece.catch(() => {});
    written = written.then(async () => added(await piece));
  });
  try {
    await door.stream(textParts(commandMessage("export_collection")), (piece) =>
      answer.push(piece),
    );
    const crates = answer.end();
    await written;
    add(jsonText(`\n${rekordboxXmlTail(crates)}`).slice(1, -1));
    // The message with empty contents ends in `""}}`.
    const open = commandMessage("write_text_file", { path, contents: "" }).slice(0, -3);
    const head = rekordboxXmlHead(tracks, { productName: "Vesko Studio" });
    const last = [...textParts(`${part}"}}`)];
    const final = last.pop()!;
    for (const piece of last) upload.part(piece);
    upload.first(open + jsonText(head).slice(1, -1));
    envelopeValue(await upload.finish(final));
    return tracks;
  } catch (error) {
    await written.catch(() => {});
    upload.abandon();
    throw error;
  }
}

/** Runs a flow's native part: for an import, reads the file, reads its XML and
 *  imports it; for an export, exports the collection, writes it as XML and
 *  writes the file. Throws the native error text of a failed call unchanged, or
 *  the reader's error. */
export async function runJob(
  job: Job,
  door: Door,
): Promise<{ summary: ImportSummary | null; tracks: number }> {
  if (job.kind === "import") {
    const summary = await importCollection(job.source, door);
    return { summary, tracks: summary.tracks };
  }
  return { summary: null, tracks: await exportCollection(job.path, door) };
}
