import { memo } from "react";
import type { Feedback } from "../shell/useFeedback";
import type { Recording } from "../shell/useRecording";
import type { Library } from "./useLibrary";

export interface LibraryTabsProps {
  library: Library;
  recording: Recording;
  feedback: Feedback;
}

// The Playlists, Smart and Recorded tabs of the sidebar.
export const LibraryTabs = memo(function LibraryTabs(_props: LibraryTabsProps) {
  return null;
});
