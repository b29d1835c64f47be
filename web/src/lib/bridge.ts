// The page's way to the native side: a command name and one object of named
// arguments. The native side answers {"ok": value} or {"err": "text"}; an error
// rejects with its text unchanged. Two doors lead to the same dispatcher: the
// window's script message handler, which the page's main thread uses (quicker
// for its answers, a crate's rows included, with the same parse either way),
// and a POST to the page's own scheme, which a worker can use, so a collection
// travels without ever crossing the main thread. The engine copies a worker's
// request body on the page's main thread, so a large message goes through the
// door in parts it copies in a millisecond or two; and it hands a response to
// the page in small pieces, each ahead of any later answer, so a large answer
// is taken in parts, two at a time, and the deck poll's answers never
// queue behind more than those. The door packs a large answer's parts, so a
// collection crosses in an eighth of the pieces.

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  }
}

const HANDLER = "vesko";
// The command door on the page's own origin.
export const COMMAND_PATH = "/command";
// Where every part of a message but the last is posted, named by its upload.
export const COMMAND_PART_PATH = "/command/part";
// Where a part of an answer kept under a name is asked for; the answer's first
// part says how many it has.
export const COMMAND_ANSWER_PATH = "/command/answer";
export const ANSWER_PARTS_HEADER = "x-vesko-parts";
// Asked with PACK in the query, a large answer's parts come gzip-compressed,
// saying so in this header; a large part of a message goes so too. A
// collection's text is mostly repeats, and what costs is what crosses.
export const PACKED_HEADER = "x-vesko-packed";
const PACK = "pack=gzip";
// Smaller parts go as they are: packing them would save nothing.
export const PACK_FROM = 16 * 1024;
// Parts of an answer asked for at once: enough that one is always on its way.
const ANSWER_LANES = 2;
// The longest part, in UTF-16 units (at most 3 MiB of UTF-8).
export const PART_LENGTH = 1 << 20;

type Envelope = { ok: unknown } | { err: string };

// Optional arguments the page leaves empty travel as null, never dropped. A lone
// surrogate is no Unicode text, and the native side refuses a message holding
// one: it travels as U+FFFD.
function sendable(_key: string, value: unknown): unknown {
  if (value === undefined) return null;
  if (typeof value === "string" && !value.isWellFormed()) return value.toWellFormed();
  return value;
}

/** The JSON text of a value as it stands in a message. */
export function jsonText(value: unknown): string {
  return JSON.stringify(value, sendable);
}

/** The message text of a command, as the bridge sends it. Pure, so a worker can
 *  build a large one off the page's main thread. */
export function commandMessage(name: string, args: Record<string, unknown> = {}): string {
  return jsonText({ cmd: name, args });
}

/** A text in consecutive parts of at most `length` units (more only for a longer
 *  piece), never splitting a surrogate pair, so each part is Unicode text that
 *  travels as its own UTF-8. */
export function* textParts(text: string, length = PART_LENGTH): Generator<string> {
  for (let at = 0; at < text.length;) {
    let end = Math.min(at + Math.max(length, 2), text.length);
    const before = text.charCodeAt(end - 1);
    if (end < text.length && before >= 0xd800 && before <= 0xdbff) end--;
    yield text.slice(at, end);
    at = end;
  }
}

/** The value of an answer's envelope text; an error is thrown as its text. */
export function envelopeValue<T>(text: string): T {
  const envelope = JSON.parse(text) as Envelope;
  if ("err" in envelope) {
    throw envelope.err;
  }
  return envelope.ok as T;
}

/** Posts a message built by `commandMessage`; resolves with the answer's envelope
 *  text unparsed. */
export function postCommandMessage(message: string): Promise<string> {
  const handler = window.webkit?.messageHandlers?.[HANDLER];
  if (!handler) {
    return Promise.reject("the native bridge is not available");
  }
  return handler.postMessage(message).then((reply) => String(reply));
}

type Body = { bytes: string | ArrayBuffer; packed: boolean };

// A message's part as it is posted: a large one packed.
async function bodyOf(text: string): Promise<Body> {
  if (text.length < PACK_FROM) return { bytes: text, packed: false };
  const gzip = new Blob([text]).stream().pipeThrough(new CompressionStream("gzip"));
  return { bytes: await new Response(gzip).arrayBuffer(), packed: true };
}

async function post(path: string, body: Body | string): Promise<{ text: string; parts: number }> {
  const { bytes, packed: sent } = typeof body === "string" ? { bytes: body, packed: false } : body;
  const response = await fetch(path, {
    method: "POST",
    headers: {
      "content-type": "application/json",
      ...(sent ? { [PACKED_HEADER]: "gzip" } : {}),
    },
    body: bytes,
  });
  const packed = response.ok && response.headers.get(PACKED_HEADER) === "gzip";
  const text =
    packed && response.body
      ? await new Response(response.body.pipeThrough(new DecompressionStream("gzip"))).text()
      : await response.text();
  if (!response.ok) {
    throw `the command door refused the call: ${text || response.status}`;
  }
  return { text, parts: Number(response.headers.get(ANSWER_PARTS_HEADER) ?? 1) };
}

// The parts of an answer after its first, asked for two at a time and given
// to `take` in order as they come. A `take` that throws stops the asking, and
// the rest of the answer is given up.
async function takeAnswer(
  name: string,
  first: { text: string; parts: number },
  take: (part: string) => void,
): Promise<void> {
  try {
    take(first.text);
  } catch (error) {
    if (first.parts > 1) abandon(`${COMMAND_ANSWER_PATH}?answer=${name}`);
    throw error;
  }
  const come: (string | undefined)[] = [];
  let asked = 1;
  let given = 1;
  let failed = false;
  const lane = async () => {
    while (!failed && asked < first.parts) {
      const index = asked++;
      come[index] = (
        await post(`${COMMAND_ANSWER_PATH}?answer=${name}&part=${index}&${PACK}`, "")
      ).text;
      try {
        for (let part = come[given]; part !== undefined && !failed; part = come[given]) {
          come[given++] = undefined;
          take(part);
        }
      } catch (error) {
        if (!failed) {
          failed = true;
          if (asked < first.parts) abandon(`${COMMAND_ANSWER_PATH}?answer=${name}`);
        }
        throw error;
      }
    }
  };
  await Promise.all(Array.from({ length: ANSWER_LANES }, lane));
}

// Tells the door to drop what it keeps under a name; nothing waits for it.
function abandon(path: string): void {
  post(`${path}&abandon=1`, "").catch(() => {});
}

/** A message sent through the command door in parts made while other calls
 *  travel: each part is sent as it is given, one travelling at a time so they
 *  arrive in order, and the last one brings the answer. */
export class CommandUpload {
  private readonly name = crypto.randomUUID();
  private travelling: Promise<unknown> = Promise.resolve();
  private sent = 0;
  private finished = false;

  /** Sends a part that is not the message's last. */
  part(text: string): void {
    this.send(`${COMMAND_PART_PATH}?upload=${this.name}`, text);
  }

  private send(path: string, text: string): void {
    this.sent++;
    // Packed while the parts before it travel.
    const body = bodyOf(text);
    body.catch(() => {});
    this.travelling = this.travelling.then(async () => post(path, await body));
    // A refusal is thrown by `finish`.
    this.travelling.catch(() => {});
  }

  /** Sends a part that goes before every part sent so far: a message's head made
   *  once what follows it is known. */
  first(text: string): void {
    this.send(`${COMMAND_PART_PATH}?upload=${this.name}&first=1`, text);
  }

  /** Resolves once every part given so far has arrived; rejects with the door's
   *  reason if one was refused. */
  async travelled(): Promise<void> {
    await this.travelling;
  }

  /** Sends the last part; resolves with the answer's envelope text, whose parts
   *  are also given to `take` in order as they come. A refused part rejects with
   *  the door's reason. */
  async finish(last: string, take?: (part: string) => void): Promise<string> {
    await this.travelling;
    this.finished = true;
    const name = this.name;
    const first = await post(
      `${COMMAND_PATH}?answer=${name}${this.sent > 0 ? `&upload=${name}` : ""}&${PACK}`,
      await bodyOf(last),
    );
    const answer: string[] = [];
    await takeAnswer(name, first, (part) => {
      if (take) take(part);
      else answer.push(part);
    });
    return answer.join("");
  }

  /** Gives the message up: the door drops the parts sent. */
  abandon(): void {
    if (this.sent === 0 || this.finished) return;
    const path = `${COMMAND_PART_PATH}?upload=${this.name}`;
    this.travelling.then(
      () => abandon(path),
      () => abandon(path),
    );
  }
}

/** Sends a message through the command door, from the page or a worker, as its
 *  consecutive parts (made as they are sent, so a large message need never be
 *  held whole), and gives the answer's envelope text to `take` in its parts, in
 *  order, as they come, so a large answer can be read while the rest of it
 *  travels. A refused request rejects with the door's reason; a `take` that
 *  throws gives the rest of the answer up, and the call rejects with what it
 *  threw. */
export async function streamCommandParts(
  parts: Iterable<string>,
  take: (part: string) => void,
): Promise<void> {
  const upload = new CommandUpload();
  const next = parts[Symbol.iterator]();
  let part = next.next();
  // Each part is made while the one before it travels.
  for (let after = part.done ? part : next.next(); !after.done; part = after, after = next.next()) {
    await upload.travelled();
    upload.part(part.value as string);
  }
  await upload.finish(part.done ? "" : part.value, take);
}

export function callCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!window.webkit?.messageHandlers?.[HANDLER]) {
    return Promise.reject("the native bridge is not available");
  }
  let message: string;
  try {
    message = commandMessage(name, args);
  } catch (e) {
    return Promise.reject(e);
  }
  return postCommandMessage(message).then((reply) => envelopeValue<T>(reply));
}
