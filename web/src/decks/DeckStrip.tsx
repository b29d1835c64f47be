import { memo, useCallback } from "react";
import type { DeckPair } from "../shell/usePolls";
import { DeckPanel } from "./DeckPanel";
import type { Decks } from "./useDecks";

interface Props {
  hidden: boolean;
  live: boolean;
  decks: Decks;
  status: DeckPair;
}

// The deck strip stays mounted when hidden, so the decks' view keeps its state;
// hidden canvases have no size and skip drawing until it shows again.
export const DeckStrip = memo(function DeckStrip(p: Props) {
  const { togglePlayback, seekDeckTo, setDeckTempo, moveCrossfader } = p.decks;
  const toggleA = useCallback(() => togglePlayback(0), [togglePlayback]);
  const toggleB = useCallback(() => togglePlayback(1), [togglePlayback]);
  const seekA = useCallback((ms: number) => seekDeckTo(0, ms), [seekDeckTo]);
  const seekB = useCallback((ms: number) => seekDeckTo(1, ms), [seekDeckTo]);
  const rateA = useCallback((rate: number) => setDeckTempo(0, rate), [setDeckTempo]);
  const rateB = useCallback((rate: number) => setDeckTempo(1, rate), [setDeckTempo]);
  const { deckInfo, deckWaveforms, crossfaderPosition } = p.decks;

  return (
    <div className="decks" hidden={p.hidden}>
      <DeckPanel
        label="A"
        info={deckInfo[0]}
        status={p.status[0]}
        waveform={deckWaveforms[0]}
        live={p.live}
        onTogglePlay={toggleA}
        onSeek={seekA}
        onSetRate={rateA}
      />
      <div className="crossfader-wrap" title="Crossfader">
        <span className="crossfader-side">A</span>
        <input
          className="crossfader"
          type="range"
          min={0}
          max={1}
          step={0.01}
          value={crossfaderPosition}
          onChange={(e) => moveCrossfader(Number(e.currentTarget.value))}
        />
        <span className="crossfader-side">B</span>
      </div>
      <DeckPanel
        label="B"
        info={deckInfo[1]}
        status={p.status[1]}
        waveform={deckWaveforms[1]}
        live={p.live}
        onTogglePlay={toggleB}
        onSeek={seekB}
        onSetRate={rateB}
      />
    </div>
  );
});
