import { useCallback, useMemo, useState } from "react";
import type { Banner, BannerKind } from "../lib/types";

// The page's one banner and its one busy flag. The flag is a plain boolean:
// when two long actions overlap, the first to end clears it.
export interface Feedback {
  banner: Banner | null;
  busy: boolean;
  show(kind: BannerKind, text: string): void;
  dismiss(): void;
  setBusy(busy: boolean): void;
}

export function useFeedback(): Feedback {
  const [banner, setBanner] = useState<Banner | null>(null);
  const [busy, setBusy] = useState(false);
  const show = useCallback((kind: BannerKind, text: string) => setBanner({ kind, text }), []);
  const dismiss = useCallback(() => setBanner(null), []);
  return useMemo(
    () => ({ banner, busy, show, dismiss, setBusy }),
    [banner, busy, show, dismiss, setBusy],
  );
}
