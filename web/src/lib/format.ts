// Formatting shared by every view.

// Milliseconds as minutes and two-digit seconds, whole seconds rounded half up;
// no hours field, so 75 minutes read 75:30.
export function formatDuration(ms: number): string {
  const total = Math.floor(ms / 1000 + 0.5);
  const seconds = Math.max(0, total);
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${s < 10 ? "0" : ""}${s}`;
}

// A whole number with the locale's digit grouping.
export function groupDigits(n: number): string {
  return n.toLocaleString();
}

// Text for an error a promise rejected with: native texts arrive as strings and
// are shown unchanged; the page's own errors take their standard "Error: …" form.
export function errorText(e: unknown): string {
  return String(e);
}

export function deckLetter(deck: number): string {
  return deck === 0 ? "A" : "B";
}

export function titleOrUntitled(title: string | null | undefined): string {
  return title ? title : "(untitled)";
}

export function artistOrUnknown(artist: string | null | undefined): string {
  return artist ? artist : "Unknown Artist";
}
