import { memo } from "react";
import type { ReactNode } from "react";
import { artistOrUnknown, titleOrUntitled } from "../lib/format";
import type {
  ArcPreview,
  ArcShape,
  HarmonizeStep,
  RecordedPlayRow,
  RecordedSetRow,
} from "../lib/types";
import {
  ARC_SHAPES,
  arcFillPercent,
  bpmText,
  playTime,
  recordedSetSubtitle,
  tierDot,
  unratedNote,
} from "./rules";

// A click on the backdrop closes; clicks inside the dialog stay there.
function Modal({ onClose, children }: { onClose(): void; children: ReactNode }) {
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal harmonize-modal" onClick={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}

function ReorderActions(p: { busy: boolean; onApply(): void; onCancel(): void }) {
  return (
    <div className="modal-actions">
      <button type="button" disabled={p.busy} onClick={p.onCancel}>
        Cancel
      </button>
      <button type="button" className="primary" disabled={p.busy} onClick={p.onApply}>
        Apply order
      </button>
    </div>
  );
}

interface HarmonizeProps {
  steps: HarmonizeStep[];
  onApply(): void;
  onCancel(): void;
  busy: boolean;
}

export const HarmonizeDialog = memo(function HarmonizeDialog(p: HarmonizeProps) {
  return (
    <Modal onClose={p.onCancel}>
      <div className="modal-title">Harmonize — proposed order</div>
      <div className="modal-subtitle">
        Reordered by key and BPM compatibility. Nothing is changed until you apply it.
      </div>
      <div className="harmonize-list">
        {p.steps.map((s, i) => {
          const dot = tierDot(i, s.tierFromPrevious);
          return (
            <div key={`${i}-${s.id}`} className="harmonize-row">
              <span
                className="harmonize-dot"
                style={{ background: dot.colour }}
                title={dot.tooltip}
              />
              <span className="harmonize-title">{titleOrUntitled(s.title)}</span>
              <span className="harmonize-artist">{artistOrUnknown(s.artist)}</span>
              <span className="harmonize-meta">
                {bpmText(s.bpm)}
                {s.key ? ` · ${s.key}` : ""}
              </span>
            </div>
          );
        })}
      </div>
      <ReorderActions busy={p.busy} onApply={p.onApply} onCancel={p.onCancel} />
    </Modal>
  );
});

interface ArcProps {
  preview: ArcPreview;
  shape: ArcShape;
  onShapeChange(shape: ArcShape): void;
  onApply(): void;
  onCancel(): void;
  busy: boolean;
}

export const EnergyArcDialog = memo(function EnergyArcDialog(p: ArcProps) {
  const steps = p.preview.steps;
  return (
    <Modal onClose={p.onCancel}>
      <div className="modal-title">Energy Arc — proposed order</div>
      <div className="arc-shape-picker">
        {ARC_SHAPES.map((s) => (
          <button
            key={s.value}
            type="button"
            title={s.hint}
            className={s.value === p.shape ? "active" : undefined}
            disabled={p.busy}
            onClick={() => p.onShapeChange(s.value)}
          >
            {s.label}
          </button>
        ))}
      </div>
      <div className="modal-subtitle">
        Reordered by energy rating. Nothing is changed until you apply it.
        {unratedNote(p.preview.unratedCount)}
      </div>
      <div className="harmonize-list">
        {steps.map((s, i) => (
          <div key={`${i}-${s.id}`} className="harmonize-row">
            <span
              className="energy-arc-bar"
              title={s.energy !== null ? `${s.energy}/10` : "not yet rated"}
            >
              <span
                className="energy-arc-fill"
                style={{ height: `${arcFillPercent(s.energy, steps)}%` }}
              />
            </span>
            <span className="harmonize-title">{titleOrUntitled(s.title)}</span>
            <span className="harmonize-artist">{artistOrUnknown(s.artist)}</span>
            <span className="harmonize-meta">{s.energy !== null ? `${s.energy}/10` : "—"}</span>
          </div>
        ))}
      </div>
      <ReorderActions busy={p.busy} onApply={p.onApply} onCancel={p.onCancel} />
    </Modal>
  );
});

interface RecordedProps {
  set: RecordedSetRow;
  plays: RecordedPlayRow[];
  onRemovePlay(playId: number): void;
  onClose(): void;
}

export const RecordedSetDialog = memo(function RecordedSetDialog(p: RecordedProps) {
  return (
    <Modal onClose={p.onClose}>
      <div className="modal-title">{p.set.name ?? "Untitled set"}</div>
      <div className="modal-subtitle">
        {recordedSetSubtitle(p.set.startedAt, p.set.endedAt, p.plays.length)}
      </div>
      <div className="harmonize-list">
        {p.plays.length === 0 ? (
          <div className="empty" style={{ padding: 20 }}>
            Nothing recorded (or everything&apos;s been removed).
          </div>
        ) : (
          p.plays.map((play) => (
            <div key={play.id} className="harmonize-row">
              <span className="harmonize-meta play-time">{playTime(play.playedAt)}</span>
              <span className="harmonize-title">{titleOrUntitled(play.title)}</span>
              <span className="harmonize-artist">{artistOrUnknown(play.artist)}</span>
              {play.manual && (
                <span className="harmonize-meta" title="Added by hand, not captured live">
                  manual
                </span>
              )}
              <span
                className="load-deck"
                title="Remove from this set list"
                onClick={() => p.onRemovePlay(play.id)}
              >
                ×
              </span>
            </div>
          ))
        )}
      </div>
      <div className="modal-actions">
        <button type="button" className="primary" onClick={p.onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
});
