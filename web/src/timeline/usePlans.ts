import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import { latestGuard } from "../lib/latest";
import type { OpenPlan, SetPlanCheck, SetPlanItem, SetPlanSummary } from "../lib/types";
import type { Feedback } from "../shell/useFeedback";

export interface Plans {
  setPlans: SetPlanSummary[];
  openPlan: OpenPlan | null;
  setOpenPlan: React.Dispatch<React.SetStateAction<OpenPlan | null>>;
  planDirty: boolean;
  setPlanDirty(dirty: boolean): void;
  planCheck: SetPlanCheck | null;
  setPlanCheck: React.Dispatch<React.SetStateAction<SetPlanCheck | null>>;
  reloadSetPlans(): Promise<void>;
  openSetPlan(plan: SetPlanSummary): Promise<void>;
}

export function usePlans(feedback: Feedback): Plans {
  const { show } = feedback;
  const [setPlans, setSetPlans] = useState<SetPlanSummary[]>([]);
  const [openPlan, setOpenPlan] = useState<OpenPlan | null>(null);
  const [planDirty, setPlanDirty] = useState(false);
  const [planCheck, setPlanCheck] = useState<SetPlanCheck | null>(null);
  const guard = useRef(latestGuard());

  // Reports nothing itself: callers that report give the failure their prefix.
  const reloadSetPlans = useCallback(async () => {
    const g = guard.current;
    const ticket = g.next();
    const plans = await callCommand<SetPlanSummary[]>("list_set_plans");
    if (g.tryApply(ticket)) setSetPlans(plans);
  }, []);

  useEffect(() => {
    const g = latestGuard();
    guard.current = g;
    reloadSetPlans().catch(() => {});
    return () => g.close();
  }, [reloadSetPlans]);

  const openSetPlan = useCallback(
    async (plan: SetPlanSummary) => {
      try {
        const items = await callCommand<SetPlanItem[]>("set_plan_items", { planId: plan.id });
        setOpenPlan({ plan, items });
        setPlanDirty(false);
      } catch (e) {
        show("err", `Could not open that plan: ${errorText(e)}`);
      }
    },
    [show],
  );

  return useMemo(
    () => ({
      setPlans,
      openPlan,
      setOpenPlan,
      planDirty,
      setPlanDirty,
      planCheck,
      setPlanCheck,
      reloadSetPlans,
      openSetPlan,
    }),
    [
      setPlans,
      openPlan,
      setOpenPlan,
      planDirty,
      setPlanDirty,
      planCheck,
      setPlanCheck,
      reloadSetPlans,
      openSetPlan,
    ],
  );
}
