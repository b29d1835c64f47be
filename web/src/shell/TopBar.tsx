import { memo } from "react";
import type { LibraryStats } from "../lib/types";
import type { Flows } from "../flows/useFlows";
import { badgeTooltip, type UpdateOffer } from "../update/flow";
import { MODES, type ModeId } from "./modes";
import { libraryActionEnabled } from "./status";

interface Props {
  mode: ModeId;
  onSwitchMode(mode: ModeId): void;
  searchText: string;
  onSearchText(text: string): void;
  busy: boolean;
  stats: LibraryStats | null;
  flows: Flows;
  updateOffer: UpdateOffer | null;
  onShowUpdate(): void;
  recording: boolean;
  onToggleRecording(): void;
}

export const TopBar = memo(function TopBar(p: Props) {
  const hasTracks = libraryActionEnabled(p.busy, p.stats);
  return (
    <header className="topbar">
      <div className="brand">
        VESKO<span className="brand-sep">//</span>STUDIO
      </div>
      <nav className="mode-bar">
        {MODES.map((m) => (
          <button
            key={m.id}
            type="button"
            title={m.hint}
            className={m.id === p.mode ? "active" : undefined}
            onClick={() => p.onSwitchMode(m.id)}
          >
            {m.label}
          </button>
        ))}
      </nav>
      <div className="search-wrap">
        <input
          type="text"
          placeholder="Search title, artist, genre, key…"
          value={p.searchText}
          onChange={(e) => p.onSearchText(e.target.value)}
        />
      </div>
      <button type="button" className="primary" disabled={p.busy} onClick={p.flows.onImportXml}>
        ⇪ Import rekordbox XML
      </button>
      <button type="button" disabled={p.busy} onClick={p.flows.onScan}>
        ⟳ Scan library
      </button>
      <button
        type="button"
        disabled={!hasTracks}
        title="Adds an Intro/Outro memory cue to any unprepped track with real leading silence or a sustained wind-down section — never touches a track that already has a cue"
        onClick={p.flows.onGenerateCues}
      >
        ⚑ Generate cues
      </button>
      <button
        type="button"
        disabled={!hasTracks}
        title="Write your library back out as rekordbox XML — the exit door"
        onClick={p.flows.onExportXml}
      >
        ⇩ Export rekordbox XML
      </button>
      <button
        type="button"
        disabled={p.busy}
        title="Verified backup of the library database itself — writes to one or more locations you pick, then confirms each is byte-for-byte readable after a forced disk flush"
        onClick={p.flows.onBackup}
      >
        🛡 Backup library
      </button>
      {p.updateOffer && (
        <button
          type="button"
          className="update-badge"
          title={badgeTooltip(p.updateOffer)}
          onClick={p.onShowUpdate}
        >
          ⬆ Update available
        </button>
      )}
      <button
        type="button"
        className={p.recording ? "recording-active" : undefined}
        title="Capture every track played (deck button or physical controller) into a reviewable, editable set list"
        onClick={p.onToggleRecording}
      >
        {p.recording ? "⏹ Stop Recording" : "⏺ Record set"}
      </button>
    </header>
  );
});
