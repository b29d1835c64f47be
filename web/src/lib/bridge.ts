// The page's one way to the native side: a command name and one object of named
// arguments, posted through the window's script message handler. The native side
// answers {"ok": value} or {"err": "text"}; an error rejects with its text unchanged.

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  }
}

const HANDLER = "vesko";

type Envelope = { ok: unknown } | { err: string };

// Optional arguments the page leaves empty travel as null, never dropped.
function keepUndefinedAsNull(_key: string, value: unknown): unknown {
  return value === undefined ? null : value;
}

export function callCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const handler = window.webkit?.messageHandlers?.[HANDLER];
  if (!handler) {
    return Promise.reject("the native bridge is not available");
  }
  let message: string;
  try {
    message = JSON.stringify({ cmd: name, args }, keepUndefinedAsNull);
  } catch (e) {
    return Promise.reject(e);
  }
  return handler.postMessage(message).then((reply) => {
    const envelope = JSON.parse(String(reply)) as Envelope;
    if ("err" in envelope) {
      throw envelope.err;
    }
    return envelope.ok as T;
  });
}
