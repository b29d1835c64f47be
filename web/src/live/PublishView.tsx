import { memo } from "react";
import type { Flows } from "../flows/useFlows";
import type { Feedback } from "../shell/useFeedback";
import type { Plans } from "../timeline/usePlans";

export interface PublishViewProps {
  plans: Plans;
  flows: Flows;
  feedback: Feedback;
}

// The Publish mode: the check of the stored plan and the places to save it.
export const PublishView = memo(function PublishView(_props: PublishViewProps) {
  return <div className="validate-view" />;
});
