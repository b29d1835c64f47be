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
// is taken in parts, a couple at a time, and the deck poll's answers never
// queue behind more than those.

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

async function post(path: string, body: string): Promise<{ text: string; parts: number }> {
  const response = await fetch(path, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body,
  });
  const text = await response.text();
  if (!response.ok) {
    throw `the command door refused the call: ${text || response.status}`;
  }
  return { text, parts: Number(response.headers.get(ANSWER_PARTS_HEADER) ?? 1) };
}

/** Sends a message through the command door, from the page or a worker, as its
 *  consecutive parts (made as they are sent, so a large message need never be
 *  held whole), and takes the answer in parts; resolves with the answer's
 *  envelope text unparsed. A refused request rejects with the door's reason. */
export async function fetchCommandParts(parts: Iterable<string>): Promise<string> {
  const name = crypto.randomUUID();
  const next = parts[Symbol.iterator]();
  let part = next.next();
  let after = part.done ? part : next.next();
  let last = `${COMMAND_PATH}?answer=${name}`;
  if (!after.done) {
    // Each part is made while the one before it travels; one travels at a time,
    // so they arrive in order.
    let travelling: Promise<unknown> = Promise.resolve();
    for (; !after.done; part = after, after = next.next()) {
      await travelling;
      travelling = post(`${COMMAND_PART_PATH}?upload=${name}`, part.value as string);
    }
    await travelling;
    last += `&upload=${name}`;
  }
  const first = await post(last, part.done ? "" : part.value);
  const answer = [first.text];
  let asked = 1;
  const lane = async () => {
    while (asked < first.parts) {
      const index = asked++;
      answer[index] = (await post(`${COMMAND_ANSWER_PATH}?answer=${name}&part=${index}`, "")).text;
    }
  };
  await Promise.all(Array.from({ length: ANSWER_LANES }, lane));
  return answer.join("");
}

/** Sends a message built by `commandMessage` through the command door, in parts
 *  when it is large. */
export function fetchCommandMessage(message: string): Promise<string> {
  return fetchCommandParts(textParts(message));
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
