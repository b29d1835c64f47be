import { memo, useEffect } from "react";
import type { Flows } from "../flows/useFlows";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import type { SetPlanCheck } from "../lib/types";
import type { Feedback } from "../shell/useFeedback";
import type { Plans } from "../timeline/usePlans";
import { cleanCheckText, hasBlockingError } from "./order";

export interface PublishViewProps {
  plans: Plans;
  flows: Flows;
  feedback: Feedback;
}

// The Publish mode: the check of the stored plan and the places to save it.
// The view exists only in this mode, so mounting it is entering the mode.
export const PublishView = memo(function PublishView({ plans, flows, feedback }: PublishViewProps) {
  const { openPlan, planCheck, setPlanCheck, recheckPlan } = plans;
  const { show, busy } = feedback;
  const planId = openPlan?.plan.id ?? null;

  // Checks on entry and on every change of plan; an answer that arrives after
  // the mode or the plan changed is dropped, failure banner included. The
  // previous plan's result stays on screen until the new answer.
  useEffect(() => {
    if (planId === null) {
      setPlanCheck(null);
      return;
    }
    let current = true;
    callCommand<SetPlanCheck>("validate_set_plan", { planId }).then(
      (check) => {
        if (current) setPlanCheck(check);
      },
      (e) => {
        if (current) show("err", `Could not validate the set: ${errorText(e)}`);
      },
    );
    return () => {
      current = false;
    };
  }, [planId, setPlanCheck, show]);

  const blocked = hasBlockingError(planCheck);
  const canSave = !busy && !blocked;
  return (
    <div className="validate-view">
      <div className="validate-header">
        <span className="display-heading">Publish</span>
        <span className="validate-sub">
          {openPlan ? `"${openPlan.plan.name}"` : "No set plan open"}
        </span>
        <button type="button" disabled={planId === null} onClick={() => void recheckPlan(planId)}>
          ⟳ Re-check
        </button>
      </div>
      {!openPlan ? (
        <div className="empty">Open a set plan from the Plans list to publish it.</div>
      ) : (
        <div className="publish-body">
          <CheckResult check={planCheck} />
          <div className="publish-targets">
            <div className="sb-section">Save this set</div>
            {blocked && (
              <div className="publish-blocked">
                ⛔ Fix the errors above first. Saving a set with a track that won&apos;t resolve
                just moves the problem to the drive you take to the gig.
              </div>
            )}
            <Target
              title="To a drive"
              text="USB stick, external drive, anywhere you can pick. Each copy is written, flushed to the physical disk, then read back and hashed — a target only counts as saved if the bytes actually match."
              button="🛡 Save & verify"
              enabled={canSave}
              onClick={flows.onBackup}
            />
            <Target
              title="As rekordbox XML"
              text="The exit door — take your library and cues into rekordbox or any tool that reads the format."
              button="⇩ Export"
              enabled={canSave}
              onClick={flows.onExportXml}
            />
            <Target title="To the cloud" text="Not built yet." button="Soon" enabled={false} />
            <Target
              title="Share to Vesko"
              text="Publish the set to the community feed. Not built yet — and it will always be an explicit act, never automatic."
              button="Soon"
              enabled={false}
            />
          </div>
        </div>
      )}
    </div>
  );
});

function CheckResult({ check }: { check: SetPlanCheck | null }) {
  if (!check) return <div className="empty">Checking…</div>;
  if (check.issues.length === 0) {
    return (
      <div className="validate-clean">
        <span className="validate-clean-mark">✓</span>
        <div>
          <b>Nothing to flag.</b>
          <div className="validate-sub">{cleanCheckText(check.itemCount)}</div>
        </div>
      </div>
    );
  }
  return (
    <div className="validate-list">
      {check.issues.map((issue, i) => (
        <div key={i} className={`validate-issue ${issue.severity}`}>
          <span className="validate-mark">{issue.severity === "error" ? "⛔" : "⚠"}</span>
          <span>{issue.message}</span>
        </div>
      ))}
      <div className="validate-sub validate-note">
        Errors are things a deck genuinely can&apos;t do. Warnings are judgement calls — a hard cut
        between unrelated tracks is a real choice, not a fault.
      </div>
    </div>
  );
}

interface TargetProps {
  title: string;
  text: string;
  button: string;
  enabled: boolean;
  onClick?: () => void;
}

// A save target; the two that are not built yet are always disabled.
function Target({ title, text, button, enabled, onClick }: TargetProps) {
  const built = onClick !== undefined;
  return (
    <div className={built ? "publish-target" : "publish-target disabled"}>
      <div>
        <b>{title}</b>
        <div className="validate-sub">{text}</div>
      </div>
      <button type="button" disabled={!enabled} onClick={onClick}>
        {button}
      </button>
    </div>
  );
}
