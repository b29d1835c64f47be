import { useMemo, useState } from "react";

// What the updater offers: the newer version and its notes.
export interface UpdateOffer {
  version: string;
  notes: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
  installing: boolean;
}

export interface Update {
  updateOffer: UpdateOffer | null;
  updateDismissed: boolean;
  setUpdateDismissed(dismissed: boolean): void;
  updateProgress: UpdateProgress | null;
}

export function useUpdate(): Update {
  const [updateOffer] = useState<UpdateOffer | null>(null);
  const [updateDismissed, setUpdateDismissed] = useState(false);
  const [updateProgress] = useState<UpdateProgress | null>(null);
  return useMemo(
    () => ({ updateOffer, updateDismissed, setUpdateDismissed, updateProgress }),
    [updateOffer, updateDismissed, updateProgress],
  );
}
