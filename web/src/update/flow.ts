// The update flow's texts and its progress arithmetic, apart from React.

// What the updater's check answers when a newer version exists.
export interface UpdateOffer {
  rid: number; // the updater's handle for this update, passed back to install it
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

// One event of the offer's download, as the updater reports it.
export type UpdaterEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

// None while no update is under way; else the percentage, or "unsized" while a
// download whose size the updater did not report comes in.
export type UpdateProgress = number | "unsized";

export const CHECK_INTERVAL_MS = 3_600_000;

// received / total × 100, rounded with halves upward, in integers so that an
// exact half is never lost to a binary fraction.
export function roundedPercent(received: number, total: number): number {
  return Math.floor((200 * received + total) / (2 * total));
}

// The download's event handler: keeps the total and the bytes received and
// reports each new progress value.
export function progressHandler(
  report: (progress: UpdateProgress) => void,
): (e: UpdaterEvent) => void {
  let total = 0;
  let received = 0;
  return (e) => {
    switch (e.event) {
      case "Started":
        total = e.data?.contentLength ?? 0;
        if (!(total > 0)) report("unsized");
        break;
      case "Progress":
        received += e.data.chunkLength;
        if (total > 0) report(roundedPercent(received, total));
        break;
      case "Finished":
        report(100);
        break;
    }
  };
}

export function badgeTooltip(offer: UpdateOffer): string {
  return `Version ${offer.version} is available — you have ${offer.currentVersion}`;
}

export function toastTitle(offer: UpdateOffer): string {
  return `Version ${offer.version} is available`;
}

export function toastLine(offer: UpdateOffer, progress: UpdateProgress | null): string {
  const start = `You're on ${offer.currentVersion}.`;
  if (progress === null) return start + " Updating takes a few seconds and restarts the app.";
  if (progress === "unsized") return start + " Downloading…";
  if (progress < 100) return `${start} Downloading… ${progress}%`;
  return start + " Installing…";
}

// The width of the progress bar's fill, in percent.
export function progressFill(progress: UpdateProgress): number {
  return progress === "unsized" ? 0 : progress;
}

export function failureText(error: string, host: string): string {
  return `Update failed: ${error}. You can still download it manually from ${host}/downloads.`;
}
