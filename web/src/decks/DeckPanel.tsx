import { memo, useCallback, useState, type ChangeEvent } from "react";
import { artistOrUnknown, titleOrUntitled } from "../lib/format";
import type { DeckStatus, LoadedTrack } from "../lib/types";
import { clockText, deckTags, pitchText, remainingText, remainingTime } from "./panel";
import type { DeckWaveform } from "./useDecks";
import { WaveformCanvas } from "./WaveformCanvas";

interface Props {
  label: string;
  info: LoadedTrack | null;
  status: DeckStatus;
  waveform: DeckWaveform | null;
  live: boolean;
  onTogglePlay(): void;
  onSeek(positionMs: number): void;
  onSetRate(rate: number): void;
}

// One deck: what the page loaded onto it, its waveforms and its controls. The
// controls follow the polled status; the track shown is the page's own last load.
export const DeckPanel = memo(function DeckPanel(p: Props) {
  const { status, info, live, onSeek, onSetRate } = p;
  const [scrubMs, setScrubMs] = useState<number | null>(null);
  const shownMs = scrubMs ?? status.positionMs;
  const loaded = status.loaded;

  const onScrubChange = useCallback(
    (e: ChangeEvent<HTMLInputElement>) => setScrubMs(Number(e.currentTarget.value)),
    [],
  );
  // One seek per drag, when it ends.
  const commitSeek = useCallback(
    (e: { currentTarget: HTMLInputElement }) => {
      setScrubMs(null);
      onSeek(Number(e.currentTarget.value));
    },
    [onSeek],
  );
  const onRate = useCallback(
    (e: ChangeEvent<HTMLInputElement>) => onSetRate(Number(e.currentTarget.value)),
    [onSetRate],
  );

  const remaining = live ? remainingTime(status, shownMs) : null;
  const tags = live && info ? deckTags(info, status.rate) : null;

  return (
    <div className={live ? "deck deck-live" : "deck"}>
      <div className="deck-label">{p.label}</div>
      <div className="deck-meta">
        {info ? (
          <>
            <div className="deck-track">{titleOrUntitled(info.title)}</div>
            <div className="deck-artist">{artistOrUnknown(info.artist)}</div>
            {tags && (
              <div className="deck-tags">
                {tags.bpm && <span className="deck-tag">{tags.bpm}</span>}
                {tags.key && <span className="deck-tag key-pill">{tags.key}</span>}
                {tags.effective && (
                  <span className="deck-tag" title="Effective tempo with the pitch fader applied">
                    {tags.effective}
                  </span>
                )}
              </div>
            )}
          </>
        ) : (
          <>
            <div className="deck-empty">Deck {p.label} — empty</div>
            <div className="deck-hint">double-click a track below</div>
          </>
        )}
      </div>
      <div className="deck-waves">
        <WaveformCanvas
          className="deck-wave-detail"
          data={p.waveform?.detail ?? null}
          positionMs={shownMs}
          durationMs={status.durationMs}
          zoomed
        />
        <WaveformCanvas
          className="deck-wave-overview"
          data={p.waveform?.overview ?? null}
          positionMs={shownMs}
          durationMs={status.durationMs}
          onScrub={loaded ? onSeek : undefined}
        />
      </div>
      <div className="deck-transport">
        <button className="deck-play" disabled={!loaded} onClick={p.onTogglePlay}>
          {status.playing ? "⏸" : "▶"}
        </button>
        <input
          className="deck-seek"
          type="range"
          min={0}
          max={status.durationMs > 0 ? status.durationMs : 0}
          step={1}
          value={shownMs}
          disabled={!loaded}
          onChange={onScrubChange}
          onPointerUp={commitSeek}
          onKeyUp={commitSeek}
        />
        {remaining ? (
          <div className={remaining.className} title="Time remaining at the current tempo">
            <div className="deck-remaining-value">{remainingText(remaining.ms)}</div>
            <div className="deck-remaining-sub">{clockText(shownMs, status.durationMs)}</div>
          </div>
        ) : (
          <div className="deck-time">{clockText(shownMs, status.durationMs)}</div>
        )}
      </div>
      <div className="deck-pitch" title="Tempo/pitch, +/-8%">
        <input
          className="pitch-slider"
          type="range"
          min={0.92}
          max={1.08}
          step={0.001}
          value={status.rate}
          disabled={!loaded}
          onChange={onRate}
        />
        <span className="pitch-value">{pitchText(status.rate)}</span>
      </div>
    </div>
  );
});
