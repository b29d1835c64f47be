import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import { latestGuard } from "../lib/latest";
import type { OpenPlan, SetPlanCheck, SetPlanItem, SetPlanSummary, TrackRow } from "../lib/types";
import type { Feedback } from "../shell/useFeedback";
import * as plan from "./plan";
import type { MixField } from "./plan";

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
  onCreatePlan(): Promise<void>;
  onDeletePlan(planId: number): Promise<void>;
  renamePlanLocally(name: string): void;
  commitPlanName(): Promise<void>;
  addTrackToPlan(row: TrackRow): void;
  moveItem(index: number, startMs: number, deck: number): void;
  setItemMix(index: number, field: MixField, value: number): void;
  removeItem(index: number): void;
  onSavePlan(): Promise<void>;
  recheckPlan(planId: number | null): Promise<void>;
}

export function usePlans(feedback: Feedback): Plans {
  const { show, setBusy } = feedback;
  const [setPlans, setSetPlans] = useState<SetPlanSummary[]>([]);
  const [openPlan, setOpenPlan] = useState<OpenPlan | null>(null);
  const [planDirty, setPlanDirty] = useState(false);
  const [planCheck, setPlanCheck] = useState<SetPlanCheck | null>(null);
  const guard = useRef(latestGuard());
  // The open plan as last rendered, for the commands that send it; the
  // callbacks stay stable so views skip the deck poll's re-renders.
  const openRef = useRef(openPlan);
  useLayoutEffect(() => {
    openRef.current = openPlan;
  }, [openPlan]);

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

  const onCreatePlan = useCallback(async () => {
    const name = plan.newPlanName(new Date());
    let id: number;
    try {
      id = await callCommand<number>("create_set_plan", { name });
      await reloadSetPlans();
    } catch (e) {
      show("err", `Could not create a new plan: ${errorText(e)}`);
      return;
    }
    const now = Date.now();
    await openSetPlan({ id, name, createdAt: now, updatedAt: now, itemCount: 0 });
  }, [show, reloadSetPlans, openSetPlan]);

  const onDeletePlan = useCallback(
    async (planId: number) => {
      try {
        await callCommand("delete_set_plan", { planId });
        setOpenPlan((p) => (p && p.plan.id === planId ? null : p));
        await reloadSetPlans();
      } catch (e) {
        show("err", `Could not delete that plan: ${errorText(e)}`);
      }
    },
    [show, reloadSetPlans],
  );

  const renamePlanLocally = useCallback((name: string) => {
    setOpenPlan((p) => p && { ...p, plan: { ...p.plan, name } });
  }, []);

  const commitPlanName = useCallback(async () => {
    const open = openRef.current;
    if (!open) return;
    try {
      await callCommand("rename_set_plan", { planId: open.plan.id, name: open.plan.name });
      await reloadSetPlans();
    } catch (e) {
      show("err", `Could not rename the plan: ${errorText(e)}`);
    }
  }, [show, reloadSetPlans]);

  // The item edits: each replaces the working list and marks the plan dirty,
  // even when it puts back earlier values.
  const editItems = useCallback((edit: (items: SetPlanItem[]) => SetPlanItem[]) => {
    setOpenPlan((p) => p && { ...p, items: edit(p.items) });
    setPlanDirty(true);
  }, []);

  const addTrackToPlan = useCallback(
    (row: TrackRow) => editItems((items) => [...items, plan.placeNewItem(items, row, Date.now())]),
    [editItems],
  );
  const moveItem = useCallback(
    (index: number, startMs: number, deck: number) =>
      editItems((items) => plan.moveItem(items, index, startMs, deck)),
    [editItems],
  );
  const setItemMix = useCallback(
    (index: number, field: MixField, value: number) =>
      editItems((items) => plan.setItemMix(items, index, field, value)),
    [editItems],
  );
  const removeItem = useCallback(
    (index: number) => editItems((items) => plan.removeItem(items, index)),
    [editItems],
  );

  // The reloaded list replaces the working one, so edits made while the save
  // was in flight are dropped and the plan shows clean.
  const onSavePlan = useCallback(async () => {
    const open = openRef.current;
    if (!open) return;
    const planId = open.plan.id;
    setBusy(true);
    try {
      await callCommand("save_set_plan_items", { planId, items: plan.toItemsIn(open.items) });
      const items = await callCommand<SetPlanItem[]>("set_plan_items", { planId });
      // A plan opened meanwhile keeps its own list.
      if (openRef.current?.plan.id === planId) {
        setOpenPlan((p) => (p && p.plan.id === planId ? { ...p, items } : p));
        setPlanDirty(false);
      }
      show("ok", "Plan saved.");
      await reloadSetPlans();
    } catch (e) {
      show("err", `Could not save the plan: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  }, [show, setBusy, reloadSetPlans]);

  // "⟳ Re-check": unlike the check on entering Publish, its answer is stored
  // even when another plan was opened meanwhile.
  const recheckPlan = useCallback(
    async (planId: number | null) => {
      if (planId === null) {
        setPlanCheck(null);
        return;
      }
      try {
        setPlanCheck(await callCommand<SetPlanCheck>("validate_set_plan", { planId }));
      } catch (e) {
        show("err", `Could not validate the set: ${errorText(e)}`);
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
      onCreatePlan,
      onDeletePlan,
      renamePlanLocally,
      commitPlanName,
      addTrackToPlan,
      moveItem,
      setItemMix,
      removeItem,
      onSavePlan,
      recheckPlan,
    }),
    [
      setPlans,
      openPlan,
      planDirty,
      planCheck,
      reloadSetPlans,
      openSetPlan,
      onCreatePlan,
      onDeletePlan,
      renamePlanLocally,
      commitPlanName,
      addTrackToPlan,
      moveItem,
      setItemMix,
      removeItem,
      onSavePlan,
      recheckPlan,
    ],
  );
}
