import { progressFill, toastLine, toastTitle } from "./flow";
import type { Update } from "./useUpdate";

// The strip between the banner and the page body that offers a newer version,
// with its progress while the update is under way.
export function UpdateToast({ update }: { update: Update }) {
  const { updateOffer: offer, updateDismissed, updateProgress: progress } = update;
  if (!offer || updateDismissed) return null;
  return (
    <div className="update-toast">
      <div className="update-toast-text">
        <div className="update-toast-title">{toastTitle(offer)}</div>
        <div className="update-toast-sub">{toastLine(offer, progress)}</div>
        {progress === null && offer.body && <div className="update-toast-notes">{offer.body}</div>}
      </div>
      {progress === null ? (
        <div className="update-toast-actions">
          <button type="button" className="primary" onClick={update.onUpdateNow}>
            Update now
          </button>
          <button type="button" onClick={() => update.setUpdateDismissed(true)}>
            Later
          </button>
        </div>
      ) : (
        <div className="update-progress">
          <div className="update-progress-fill" style={{ width: `${progressFill(progress)}%` }} />
        </div>
      )}
    </div>
  );
}
