import { memo } from "react";
import type { Feedback } from "../shell/useFeedback";
import type { Plans } from "./usePlans";

export interface PlansTabProps {
  plans: Plans;
  feedback: Feedback;
}

// The sidebar's Plans tab: the plan list and "+ new". A row click opens (or
// reloads) the plan; the delete mark deletes it without asking.
export const PlansTab = memo(function PlansTab({ plans }: PlansTabProps) {
  const { setPlans, onCreatePlan, openSetPlan, onDeletePlan } = plans;
  const openId = plans.openPlan?.plan.id ?? null;
  return (
    <>
      <div className="sb-section">
        Set Plans
        <span className="sb-add" onClick={() => void onCreatePlan()}>
          + new
        </span>
      </div>
      {setPlans.length === 0 ? (
        <div className="sb-item dim">(no plans yet)</div>
      ) : (
        setPlans.map((p) => (
          <div
            key={p.id}
            className={p.id === openId ? "sb-item active" : "sb-item"}
            onClick={() => void openSetPlan(p)}
          >
            <span>{p.name}</span>
            <span className="n">{p.itemCount}</span>
            <span
              className="sb-delete"
              title="Delete plan"
              onClick={(e) => {
                e.stopPropagation();
                void onDeletePlan(p.id);
              }}
            >
              ×
            </span>
          </div>
        ))
      )}
    </>
  );
}, samePlansTab);

// A drag edits the open plan on every move; the list shows none of that.
function samePlansTab(a: PlansTabProps, b: PlansTabProps): boolean {
  const [p, q] = [a.plans, b.plans];
  return (
    a.feedback === b.feedback &&
    p.setPlans === q.setPlans &&
    (p.openPlan?.plan.id ?? null) === (q.openPlan?.plan.id ?? null) &&
    p.onCreatePlan === q.onCreatePlan &&
    p.openSetPlan === q.openSetPlan &&
    p.onDeletePlan === q.onDeletePlan
  );
}
