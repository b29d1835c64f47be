import { memo } from "react";
import type { Feedback } from "../shell/useFeedback";
import type { Plans } from "./usePlans";

export interface PlansTabProps {
  plans: Plans;
  feedback: Feedback;
}

// The sidebar's Plans tab: the plan list and "+ new".
export const PlansTab = memo(function PlansTab(_props: PlansTabProps) {
  return null;
});
