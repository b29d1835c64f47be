import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { deckLetter, errorText } from "../lib/format";
import type { BannerKind, LoadedTrack } from "../lib/types";
import type { DeckPair } from "../shell/usePolls";
import { decodeWaveformBlob } from "./waveform";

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

interface WaveformView {
  overview: string;
  detail: string;
  detailColumnsPerSec: number | null;
}

function withDeck<T>(pair: PerDeck<T>, deck: number, value: T): PerDeck<T> {
  return deck === 0 ? [value, pair[1]] : [pair[0], value];
}

// `show` is the banner's; `latestDeckStatus` reads the newest poll without
// making the operations change on every tick; `deckStatus` is that poll.
export function useDecks(
  show: (kind: BannerKind, text: string) => void,
  latestDeckStatus: () => DeckPair,
  deckStatus: DeckPair,
): Decks {
  const [deckInfo, setDeckInfo] = useState<PerDeck<LoadedTrack | null>>([null, null]);
  const [deckWaveforms, setDeckWaveforms] = useState<PerDeck<DeckWaveform | null>>([null, null]);
  const [crossfaderPosition, setCrossfaderPosition] = useState(0.5);
  // Counts the loads applied to each deck, so a waveform that answers after a
  // newer load of the same deck never lands under the newer track.
  const loadsApplied = useRef([0, 0]);
  const asked = useRef([false, false]);
  // The mixer keeps its crossfader while the page's process dies and comes
  // back: the slider shows the mixer's before it sends anything, so a first
  // touch moves the fader from where it stands. On a first start that is the
  // middle.
  const fader = useRef<"unread" | "asking" | "read">("unread");

  // Shows a deck's track and fetches its waveform.
  const showLoaded = useCallback((deck: number, info: LoadedTrack) => {
    const load = ++loadsApplied.current[deck];
    setDeckInfo((prev) => withDeck(prev, deck, info));
    setDeckWaveforms((prev) => withDeck(prev, deck, null));
    callCommand<WaveformView | null>("track_waveform", { trackId: info.trackId }).then(
      (view) => {
        if (!view || loadsApplied.current[deck] !== load) return;
        const waveform = {
          overview: decodeWaveformBlob(view.overview),
          detail: decodeWaveformBlob(view.detail),
        };
        setDeckWaveforms((prev) => withDeck(prev, deck, waveform));
      },
      () => {},
    );
  }, []);

  const loadTrackOntoDeck = useCallback(
    async (deck: number, trackId: number) => {
      let info: LoadedTrack;
      try {
        info = await callCommand<LoadedTrack>("load_track", { deck, trackId });
      } catch (e) {
        show("err", `Could not load deck ${deckLetter(deck)}: ${errorText(e)}`);
        return;
      }
      showLoaded(deck, info);
    },
    [show, showLoaded],
  );

  // A page loaded again after its process died has none of its loads'
  // answers, while the decks play on: a deck the poll shows loaded that this
  // page never loaded is asked for once.
  useEffect(() => {
    deckStatus.forEach((status, deck) => {
      if (!status.loaded || deckInfo[deck] || asked.current[deck]) return;
      asked.current[deck] = true;
      const before = loadsApplied.current[deck];
      callCommand<LoadedTrack | null>("deck_track", { deck }).then(
        (info) => {
          if (info && loadsApplied.current[deck] === before) showLoaded(deck, info);
        },
        () => {
          asked.current[deck] = false;
        },
      );
    });
  }, [deckStatus, deckInfo, showLoaded]);

  // Read once, asked again at the next poll should it fail.
  useEffect(() => {
    if (fader.current !== "unread") return;
    fader.current = "asking";
    callCommand<number>("crossfader_position").then(
      (position) => {
        fader.current = "read";
        setCrossfaderPosition(position);
      },
      () => {
        fader.current = "unread";
      },
    );
  }, [deckStatus]);

  const togglePlayback = useCallback(
    (deck: number) => {
      const cmd = latestDeckStatus()[deck].playing ? "pause_deck" : "play_deck";
      callCommand(cmd, { deck }).catch((e) =>
        show("err", `Deck ${deckLetter(deck)}: ${errorText(e)}`),
      );
    },
    [show, latestDeckStatus],
  );

  const seekDeckTo = useCallback(
    (deck: number, positionMs: number) => {
      callCommand("seek_deck", { deck, positionMs }).catch((e) =>
        show("err", `Deck ${deckLetter(deck)} seek failed: ${errorText(e)}`),
      );
    },
    [show],
  );

  const setDeckTempo = useCallback(
    (deck: number, rate: number) => {
      callCommand("set_deck_rate", { deck, rate }).catch((e) =>
        show("err", `Deck ${deckLetter(deck)} tempo failed: ${errorText(e)}`),
      );
    },
    [show],
  );

  // The slider shows the page's own last value, failed or not; until it shows
  // the mixer's, it stays where it is.
  const moveCrossfader = useCallback(
    (position: number) => {
      if (fader.current !== "read") return;
      setCrossfaderPosition(position);
      callCommand("set_crossfader", { position }).catch((e) =>
        show("err", `Crossfader failed: ${errorText(e)}`),
      );
    },
    [show],
  );

  return useMemo(
    () => ({
      deckInfo,
      deckWaveforms,
      crossfaderPosition,
      loadTrackOntoDeck,
      togglePlayback,
      seekDeckTo,
      setDeckTempo,
      moveCrossfader,
    }),
    [
      deckInfo,
      deckWaveforms,
      crossfaderPosition,
      loadTrackOntoDeck,
      togglePlayback,
      seekDeckTo,
      setDeckTempo,
      moveCrossfader,
    ],
  );
}
