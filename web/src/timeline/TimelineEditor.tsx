import { memo } from "react";
import type { Decks } from "../decks/useDecks";
import type { Feedback } from "../shell/useFeedback";
import type { Plans } from "./usePlans";

export interface TimelineEditorProps {
  plans: Plans;
  decks: Decks;
  feedback: Feedback;
}

// The Mix mode's editor of the open plan.
export const TimelineEditor = memo(function TimelineEditor(_props: TimelineEditorProps) {
  return <div className="timeline-view" />;
});
