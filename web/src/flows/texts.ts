// What the library flows say and how they name their files, without React.
import { groupDigits } from "../lib/format";
import type { AutoCueReport, BackupReport, BannerKind, ScanReport } from "../lib/types";

export const XML_FILTER = { name: "rekordbox XML", extensions: ["xml"] };
export const EXPORT_FILE_NAME = "vesko-studio-export.xml";
// The file choosers are titled after the buttons that open them.
export const IMPORT_DIALOG_TITLE = "Import rekordbox XML";
export const EXPORT_DIALOG_TITLE = "Export rekordbox XML";

// A dialog's answer as a path, or null for a cancel (a list counts as one).
export function chosenPath(answer: unknown): string | null {
  return typeof answer === "string" ? answer : null;
}

export function importDoneText(r: { tracks: number; cues: number; playlists: number }): string {
  return `Imported ${r.tracks} tracks, ${r.cues} cues, ${r.playlists} playlists. Run "Scan library" to resolve files on disk and compute identity hashes.`;
}

export function exportDoneText(tracks: number, path: string): string {
  return `Exported ${groupDigits(tracks)} tracks to ${path}. Import this file into rekordbox via File → Import Collection.`;
}

export function backupDialogTitle(chosen: number): string {
  return chosen === 0
    ? "Choose the first backup location (e.g. a USB drive)"
    : `Choose another backup location, or Cancel to back up to the ${chosen} chosen so far`;
}

// The UTC time with milliseconds, ":" and "." made file-name safe.
export function backupStamp(now: Date): string {
  return now.toISOString().replace(/[:.]/g, "-");
}

export function backupTargets(dirs: readonly string[], stamp: string): string[] {
  return dirs.map((d) => `${d}/vesko-studio-backup-${stamp}.db`);
}

export function backupBanner(report: BackupReport): { kind: BannerKind; text: string } {
  const verified = report.results.filter((r) => r.verified).length;
  const failed = report.results.filter((r) => !r.verified);
  const mb = (report.sourceBytes / 1_000_000).toFixed(1);
  let text = `Backed up ${mb} MB — ${verified}/${report.results.length} location(s) verified by hash after a forced disk flush (not just "the write call returned OK").`;
  if (failed.length > 0) {
    text += " FAILED: " + failed.map((r) => `${r.path} (${r.error})`).join("; ");
  }
  return { kind: failed.length > 0 ? "err" : "ok", text };
}

export function scanDoneText(r: ScanReport): string {
  let text = `Scanned ${r.checked} files: ${r.present} present, ${r.missing} missing, ${r.hashed} identities computed`;
  if (r.duplicates_found > 0) text += `, ${r.duplicates_found} duplicates detected`;
  if (r.hash_failed > 0) text += `, ${r.hash_failed} could not be decoded`;
  if (r.bpm_detected > 0) text += `, BPM detected for ${r.bpm_detected} tracks`;
  if (r.key_detected > 0) text += `, key detected for ${r.key_detected} tracks`;
  return text + ".";
}

export function autoCueDoneText(r: AutoCueReport): string {
  let text = `Checked ${r.tracks_checked} unprepped track(s): ${r.intro_cues_added} intro cue(s), ${r.outro_cues_added} outro cue(s) added. ${r.already_prepped} already had cues and were left alone`;
  if (r.unresolvable > 0) text += `, ${r.unresolvable} could not be found on disk`;
  if (r.undecodable > 0) text += `, ${r.undecodable} could not be decoded`;
  return text + ".";
}
