import { memo } from "react";
import { groupDigits } from "../lib/format";
import type { LibraryStats } from "../lib/types";
import { controllerFlag, preppedPercent } from "./status";

interface Props {
  controllerConnected: boolean;
  midiPorts: string[];
  stats: LibraryStats | null;
}

export const StatusBar = memo(function StatusBar({ controllerConnected, midiPorts, stats }: Props) {
  const flag = controllerFlag(controllerConnected, midiPorts);
  const n = (v: number | undefined) => v ?? 0;
  return (
    <footer className="statusbar">
      <span className={flag.ok ? "flag ok" : "flag"} title={flag.title}>
        {flag.text}
      </span>
      <span className="sep" />
      <span>
        <b>{groupDigits(n(stats?.total))}</b> tracks
      </span>
      <span className="sep" />
      <span>{preppedPercent(stats)}% prepped</span>
      <span className="sep" />
      <span className="flag warn">⚠ {n(stats?.unprepped)} unprepped</span>
      <span className="flag bad">⛔ {n(stats?.missing_files)} missing files</span>
      <span className="flag warn">◷ {n(stats?.pending_hash)} awaiting scan</span>
      {n(stats?.duplicate_tracks) > 0 && (
        <span
          className="flag warn"
          title="Same audio, more than one library entry — resolved by scan_library"
        >
          ⧉ {stats!.duplicate_tracks} duplicates
        </span>
      )}
      {n(stats?.unplayed) > 0 && (
        <span
          className="flag"
          title="Imported and confirmed on disk, but never played (source library's play count)"
        >
          ○ {stats!.unplayed} never played
        </span>
      )}
    </footer>
  );
});
