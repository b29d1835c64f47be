import { describe, expect, it } from "vitest";
import type { AutoCueReport, ScanReport } from "../lib/types";
import {
  autoCueDoneText,
  backupBanner,
  backupDialogTitle,
  backupStamp,
  backupTargets,
  chosenPath,
  exportDoneText,
  scanDoneText,
} from "./texts";

const scan = (over: Partial<ScanReport> = {}): ScanReport => ({
  checked: 10,
  present: 8,
  missing: 2,
  hashed: 7,
  hash_failed: 0,
  duplicates_found: 0,
  bpm_detected: 0,
  key_detected: 0,
  energy_rated: 5,
  gain_measured: 5,
  ...over,
});

const cues = (over: Partial<AutoCueReport> = {}): AutoCueReport => ({
  tracks_checked: 4,
  already_prepped: 1,
  unresolvable: 0,
  undecodable: 0,
  intro_cues_added: 2,
  outro_cues_added: 3,
  ...over,
});

describe("banner texts", () => {
  it.each([
    [scan(), "Scanned 10 files: 8 present, 2 missing, 7 identities computed."],
    [
      scan({ duplicates_found: 1, hash_failed: 2, bpm_detected: 3, key_detected: 4 }),
      "Scanned 10 files: 8 present, 2 missing, 7 identities computed, 1 duplicates detected, 2 could not be decoded, BPM detected for 3 tracks, key detected for 4 tracks.",
    ],
    [
      scan({ key_detected: 4 }),
      "Scanned 10 files: 8 present, 2 missing, 7 identities computed, key detected for 4 tracks.",
    ],
  ])("scan %#", (report, text) => {
    expect(scanDoneText(report)).toBe(text);
  });

  it.each([
    [
      cues(),
      "Checked 4 unprepped track(s): 2 intro cue(s), 3 outro cue(s) added. 1 already had cues and were left alone.",
    ],
    [
      cues({ unresolvable: 5, undecodable: 6 }),
      "Checked 4 unprepped track(s): 2 intro cue(s), 3 outro cue(s) added. 1 already had cues and were left alone, 5 could not be found on disk, 6 could not be decoded.",
    ],
    [
      cues({ undecodable: 6 }),
      "Checked 4 unprepped track(s): 2 intro cue(s), 3 outro cue(s) added. 1 already had cues and were left alone, 6 could not be decoded.",
    ],
  ])("automatic cues %#", (report, text) => {
    expect(autoCueDoneText(report)).toBe(text);
  });

  it("groups the exported count by the locale", () => {
    expect(exportDoneText(1234, "/x/e.xml")).toBe(
      `Exported ${(1234).toLocaleString()} tracks to /x/e.xml. Import this file into rekordbox via File → Import Collection.`,
    );
  });
});

describe("backup", () => {
  it("stamps UTC with milliseconds, file-name safe, one name in every directory", () => {
    const stamp = backupStamp(new Date("2025-03-01T21:07:45.123Z"));
    expect(stamp).toBe("2025-03-01T21-07-45-123Z");
    expect(backupTargets(["/a", "/b", "/a"], stamp)).toEqual([
      "/a/vesko-studio-backup-2025-03-01T21-07-45-123Z.db",
      "/b/vesko-studio-backup-2025-03-01T21-07-45-123Z.db",
      "/a/vesko-studio-backup-2025-03-01T21-07-45-123Z.db",
    ]);
  });

  it.each([
    [0, "Choose the first backup location (e.g. a USB drive)"],
    [1, "Choose another backup location, or Cancel to back up to the 1 chosen so far"],
    [2, "Choose another backup location, or Cancel to back up to the 2 chosen so far"],
  ])("dialog title after %i", (n, title) => {
    expect(backupDialogTitle(n)).toBe(title);
  });

  const ok = (path: string) => ({ path, verified: true, bytes: 12_345_678, error: null });
  const bad = (path: string, error: string) => ({ path, verified: false, bytes: 0, error });
  it.each([
    {
      results: [ok("/a/x.db")],
      kind: "ok",
      text: 'Backed up 12.3 MB — 1/1 location(s) verified by hash after a forced disk flush (not just "the write call returned OK").',
    },
    {
      results: [ok("/a/x.db"), bad("/gone/x.db", "create: No such file or directory")],
      kind: "err",
      text: 'Backed up 12.3 MB — 1/2 location(s) verified by hash after a forced disk flush (not just "the write call returned OK"). FAILED: /gone/x.db (create: No such file or directory)',
    },
    {
      results: [bad("/p/x.db", "write: e1"), bad("/q/x.db", "write: e2")],
      kind: "err",
      text: 'Backed up 12.3 MB — 0/2 location(s) verified by hash after a forced disk flush (not just "the write call returned OK"). FAILED: /p/x.db (write: e1); /q/x.db (write: e2)',
    },
  ])("banner of $results.length results, $kind", ({ results, kind, text }) => {
    expect(backupBanner({ sourceBytes: 12_345_678, results })).toEqual({ kind, text });
  });
});

describe("dialog answers", () => {
  it.each([
    ["/m/a.xml", "/m/a.xml"],
    [null, null],
    [["/m/a.xml", "/m/b.xml"], null],
    [undefined, null],
  ])("%o is %o", (answer, path) => {
    expect(chosenPath(answer)).toBe(path);
  });
});
