import { useCallback, useMemo } from "react";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import type { AutoCueReport, BackupReport, ScanReport } from "../lib/types";
import type { Library } from "../library/useLibrary";
import { runOffMainThread } from "../rekordbox/offload";
import type { Feedback } from "../shell/useFeedback";
import {
  EXPORT_DIALOG_TITLE,
  EXPORT_FILE_NAME,
  IMPORT_DIALOG_TITLE,
  XML_FILTER,
  autoCueDoneText,
  backupBanner,
  backupDialogTitle,
  backupStamp,
  backupTargets,
  chosenPath,
  exportDoneText,
  importDoneText,
  scanDoneText,
} from "./texts";

// The library flows started from the top bar (and backup and export from the
// Publish view). Each reports in the banner; the long ones hold the busy flag
// from the moment their dialogs have closed until they end, whatever the outcome.
export interface Flows {
  onImportXml(): void;
  onScan(): void;
  onGenerateCues(): void;
  onExportXml(): void;
  onBackup(): void;
}

export function useFlows(feedback: Feedback, library: Library): Flows {
  const { show, setBusy } = feedback;
  const { refreshLibrary, searchText, selectedCrate } = library;

  // Runs the native part of a flow under the busy flag, reporting any failure
  // with the flow's prefix.
  const runBusy = useCallback(
    async (prefix: string, work: () => Promise<void>) => {
      setBusy(true);
      try {
        await work();
      } catch (e) {
        show("err", `${prefix}${errorText(e)}`);
      } finally {
        setBusy(false);
      }
    },
    [show, setBusy],
  );

  // A dialog's chosen path, null for a cancel, or false when the dialog failed;
  // that failure is already reported with the flow's prefix and ends the flow.
  const ask = useCallback(
    async (
      op: "open" | "save",
      args: Record<string, unknown>,
      prefix: string,
    ): Promise<string | null | false> => {
      try {
        return chosenPath(await callCommand(`plugin:dialog|${op}`, args));
      } catch (e) {
        show("err", `${prefix}${errorText(e)}`);
        return false;
      }
    },
    [show],
  );

  const onImportXml = useCallback(() => {
    const text = searchText;
    const crate = selectedCrate;
    void (async () => {
      const path = await ask(
        "open",
        { filters: [XML_FILTER], title: IMPORT_DIALOG_TITLE },
        "Import failed: ",
      );
      if (path === null || path === false) return;
      await runBusy("Import failed: ", async () => {
        // The worker reads the file, reads its XML and imports it: the file's
        // text and the payload never cross the main thread.
        const { tracks, summary } = await runOffMainThread({ kind: "import", source: path });
        show("ok", importDoneText(summary ?? { tracks, cues: 0, playlists: 0 }));
        await refreshLibrary(text, crate);
      });
    })();
  }, [searchText, selectedCrate, ask, runBusy, show, refreshLibrary]);

  const onExportXml = useCallback(() => {
    void (async () => {
      // The dialog itself gives a typed name its ".xml", before its overwrite
      // question, so the path is written exactly as chosen.
      const path = await ask(
        "save",
        { filters: [XML_FILTER], defaultPath: EXPORT_FILE_NAME, title: EXPORT_DIALOG_TITLE },
        "Export failed: ",
      );
      if (path === null || path === false) return;
      await runBusy("Export failed: ", async () => {
        // The worker exports the collection, writes it as XML and writes the
        // file: the collection never crosses the main thread.
        const { tracks } = await runOffMainThread({ kind: "export", path });
        show("ok", exportDoneText(tracks, path));
      });
    })();
  }, [ask, runBusy, show]);

  const onBackup = useCallback(() => {
    void (async () => {
      const dirs: string[] = [];
      for (;;) {
        const dir = await ask(
          "open",
          { directory: true, title: backupDialogTitle(dirs.length) },
          "Backup failed: ",
        );
        if (dir === false) return;
        if (dir === null) break;
        dirs.push(dir);
      }
      if (dirs.length === 0) return;
      const targets = backupTargets(dirs, backupStamp(new Date()));
      await runBusy("Backup failed: ", async () => {
        const report = await callCommand<BackupReport>("backup_library", { targets });
        const banner = backupBanner(report);
        show(banner.kind, banner.text);
      });
    })();
  }, [ask, runBusy, show]);

  const onScan = useCallback(() => {
    const text = searchText;
    const crate = selectedCrate;
    void runBusy("Scan failed: ", async () => {
      const report = await callCommand<ScanReport>("scan_library");
      show("ok", scanDoneText(report));
      await refreshLibrary(text, crate);
    });
  }, [searchText, selectedCrate, runBusy, show, refreshLibrary]);

  const onGenerateCues = useCallback(() => {
    const text = searchText;
    const crate = selectedCrate;
    void runBusy("Auto cue-gen failed: ", async () => {
      const report = await callCommand<AutoCueReport>("generate_auto_cues");
      show("ok", autoCueDoneText(report));
      await refreshLibrary(text, crate);
    });
  }, [searchText, selectedCrate, runBusy, show, refreshLibrary]);

  return useMemo(
    () => ({ onImportXml, onScan, onGenerateCues, onExportXml, onBackup }),
    [onImportXml, onScan, onGenerateCues, onExportXml, onBackup],
  );
}
