import { useMemo, useState } from "react";
import type { LoadedTrack } from "../lib/types";

// A decoded waveform: the blob's bytes after its version byte, three band
// levels per point.
export interface DeckWaveform {
  overview: Uint8Array | null;
  detail: Uint8Array | null;
}

export type PerDeck<T> = readonly [T, T];

export interface Decks {
  deckInfo: PerDeck<LoadedTrack | null>;
  deckWaveforms: PerDeck<DeckWaveform | null>;
  crossfaderPosition: number;
  // The deck operations; every caller (track table, timeline, running order)
  // loads through loadTrackOntoDeck.
  loadTrackOntoDeck(deck: number, trackId: number): Promise<void>;
  togglePlayback(deck: number): void;
  seekDeckTo(deck: number, positionMs: number): void;
  setDeckTempo(deck: number, rate: number): void;
  moveCrossfader(position: number): void;
}

export function useDecks(): Decks {
  const [deckInfo] = useState<PerDeck<LoadedTrack | null>>([null, null]);
  const [deckWaveforms] = useState<PerDeck<DeckWaveform | null>>([null, null]);
  const [crossfaderPosition] = useState(0.5);
  return useMemo(() => {
    const nothing = () => {};
    return {
      deckInfo,
      deckWaveforms,
      crossfaderPosition,
      loadTrackOntoDeck: async () => {},
      togglePlayback: nothing,
      seekDeckTo: nothing,
      setDeckTempo: nothing,
      moveCrossfader: nothing,
    };
  }, [deckInfo, deckWaveforms, crossfaderPosition]);
}
