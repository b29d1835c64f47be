// The library flows started from the top bar (and backup and export from the
// Publish view).
export interface Flows {
  onImportXml(): void;
  onScan(): void;
  onGenerateCues(): void;
  onExportXml(): void;
  onBackup(): void;
}

const nothing = () => {};
const NONE: Flows = {
  onImportXml: nothing,
  onScan: nothing,
  onGenerateCues: nothing,
  onExportXml: nothing,
  onBackup: nothing,
};

export function useFlows(): Flows {
  return NONE;
}
