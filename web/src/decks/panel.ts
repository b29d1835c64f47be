import { formatDuration } from "../lib/format";
import type { DeckStatus, LoadedTrack } from "../lib/types";

// The texts and rules of one deck panel.

export const SOON_MS = 30_000;
export const OUT_MS = 10_000;

// (rate − 1) × 100 to one decimal, no plus sign; a rate a hair under 1 reads
// 0.0%, not -0.0%.
export function pitchText(rate: number): string {
  const text = ((rate - 1) * 100).toFixed(1);
  return `${text === "-0.0" ? "0.0" : text}%`;
}

export function clockText(positionMs: number, durationMs: number): string {
  return `${formatDuration(positionMs)} / ${formatDuration(durationMs)}`;
}

export interface Remaining {
  ms: number;
  // The remaining-time block's classes.
  className: string;
}

// Time left at the current tempo; the warnings only while the deck plays.
export function remainingTime(status: DeckStatus, positionMs: number): Remaining {
  const rate = status.rate === 0 ? 1 : status.rate;
  const ms = status.loaded ? Math.max(0, (status.durationMs - positionMs) / rate) : 0;
  const running = status.loaded && status.playing;
  let className = "deck-remaining";
  if (running && ms < OUT_MS) className += " out";
  else if (running && ms < SOON_MS) className += " soon";
  return { ms, className };
}

export function remainingText(ms: number): string {
  return `-${formatDuration(ms)}`;
}

export interface DeckTags {
  bpm: string | null;
  key: string | null;
  // Shown only while the rate is not exactly 1.
  effective: string | null;
}

export function deckTags(info: LoadedTrack, rate: number): DeckTags {
  const bpm = info.bpm;
  return {
    bpm: bpm === null ? null : `${bpm.toFixed(1)} BPM`,
    key: info.key ? info.key : null,
    effective: rate === 1 ? null : `→ ${bpm === null ? "—" : (bpm * rate).toFixed(1)}`,
  };
}
