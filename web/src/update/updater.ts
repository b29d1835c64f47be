// The shell's updater as the page calls it. The download's events are the one
// thing the native side pushes: it calls window.__veskoUpdaterEvent with the
// update's handle, and the event goes to that download's handler.
import type { UpdateOffer, UpdaterEvent } from "./flow";

export type Call = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

export type UpdaterMessage = UpdaterEvent & { rid: number };

declare global {
  interface Window {
    __veskoUpdaterEvent?: (message: UpdaterMessage) => void;
  }
}

const handlers = new Map<number, (e: UpdaterEvent) => void>();

export function listenForUpdaterEvents(target: Window = window): void {
  target.__veskoUpdaterEvent = (message) => handlers.get(message.rid)?.(message);
}

// The check with no options: the built-in endpoint and key apply.
export function checkForUpdate(call: Call): Promise<UpdateOffer | null> {
  return call<UpdateOffer | null>("plugin:updater|check", {});
}

export async function downloadAndInstall(
  call: Call,
  offer: UpdateOffer,
  onEvent: (e: UpdaterEvent) => void,
): Promise<void> {
  handlers.set(offer.rid, onEvent);
  try {
    await call("plugin:updater|download_and_install", { rid: offer.rid });
  } finally {
    handlers.delete(offer.rid);
  }
}

// Lets the shell drop an offer the page no longer holds.
export function releaseOffer(call: Call, offer: UpdateOffer): void {
  call("plugin:resources|close", { rid: offer.rid }).catch(() => {});
}

export function restartApp(call: Call): Promise<unknown> {
  return call("plugin:process|restart", {});
}
