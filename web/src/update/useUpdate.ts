import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import type { Feedback } from "../shell/useFeedback";
import {
  CHECK_INTERVAL_MS,
  failureText,
  progressHandler,
  type UpdateOffer,
  type UpdateProgress,
} from "./flow";
import {
  checkForUpdate,
  downloadAndInstall,
  listenForUpdaterEvents,
  releaseOffer,
  restartApp,
} from "./updater";

export type { UpdateOffer, UpdateProgress } from "./flow";

export interface Update {
  updateOffer: UpdateOffer | null;
  updateDismissed: boolean;
  setUpdateDismissed(dismissed: boolean): void;
  updateProgress: UpdateProgress | null;
  onUpdateNow(): void;
}

// The update flow: a check at mount and every hour, the offer it keeps, and the
// download, install and restart on request. Checks fail silently.
export function useUpdate(feedback: Pick<Feedback, "show">): Update {
  const [updateOffer, setUpdateOffer] = useState<UpdateOffer | null>(null);
  const [updateDismissed, setUpdateDismissed] = useState(false);
  const [updateProgress, setUpdateProgress] = useState<UpdateProgress | null>(null);
  const held = useRef<UpdateOffer | null>(null);

  useEffect(() => {
    listenForUpdaterEvents();
    let alive = true;
    const check = () => {
      checkForUpdate(callCommand).then(
        (offer) => {
          if (!offer) return;
          if (!alive) {
            releaseOffer(callCommand, offer);
            return;
          }
          if (held.current) releaseOffer(callCommand, held.current);
          held.current = offer;
          setUpdateOffer(offer);
        },
        () => {},
      );
    };
    check();
    const timer = setInterval(check, CHECK_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const { show } = feedback;
  const onUpdateNow = useCallback(() => {
    const offer = held.current;
    if (!offer) return;
    setUpdateProgress(0);
    downloadAndInstall(callCommand, offer, progressHandler(setUpdateProgress))
      .then(() => restartApp(callCommand))
      .catch((e: unknown) => {
        setUpdateProgress(null);
        show("err", failureText(errorText(e), __VESKO_UPDATE_HOST__));
      });
  }, [show]);

  return useMemo(
    () => ({ updateOffer, updateDismissed, setUpdateDismissed, updateProgress, onUpdateNow }),
    [updateOffer, updateDismissed, updateProgress, onUpdateNow],
  );
}
