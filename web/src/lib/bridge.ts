// The page's way to the native side: a command name and one object of named
// arguments. The native side answers {"ok": value} or {"err": "text"}; an error
// rejects with its text unchanged. Two doors lead to the same dispatcher: the
// window's script message handler, which the page's main thread uses (quicker
// for its answers, a crate's rows included, with the same parse either way),
// and a POST to the page's own scheme, which a worker can use, so a collection
// travels without ever crossing the main thread.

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

type Envelope = { ok: unknown } | { err: string };

// Optional arguments the page leaves empty travel as null, never dropped. A lone
// surrogate is no Unicode text, and the native side refuses a message holding
// one: it travels as U+FFFD.
function sendable(_key: string, value: unknown): unknown {
  if (value === undefined) return null;
  if (typeof value === "string" && !value.isWellFormed()) return value.toWellFormed();
  return value;
}

/** The message text of a command, as the bridge sends it. Pure, so a worker can
 *  build a large one off the page's main thread. */
export function commandMessage(name: string, args: Record<string, unknown> = {}): string {
  return JSON.stringify({ cmd: name, args }, sendable);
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

/** Sends a message built by `commandMessage` through the command door, from the
 *  page or a worker; resolves with the answer's envelope text unparsed. A refused
 *  request rejects with the door's reason. */
export async function fetchCommandMessage(message: string): Promise<string> {
  const response = await fetch(COMMAND_PATH, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: message,
  });
  const text = await response.text();
  if (!response.ok) {
    throw `the command door refused the call: ${text || response.status}`;
  }
  return text;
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
