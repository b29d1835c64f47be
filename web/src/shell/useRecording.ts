import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import { latestGuard } from "../lib/latest";
import type { OpenRecordedSet, RecordedSetRow } from "../lib/types";
import { openSetOf, stopFoundEnded } from "./recording";
import type { Feedback } from "./useFeedback";

export const RECORDING_STARTED =
  "Recording started — every play (deck button or controller) is now being captured.";
export const RECORDING_STOPPED = "Recording stopped.";

export interface Recording {
  // The set the library holds open as this page last saw it, or none: set at
  // page start and at each reload of the list, and by the Record button.
  recordingSetId: number | null;
  recordedSets: RecordedSetRow[];
  openRecordedSet: OpenRecordedSet | null;
  setOpenRecordedSet: React.Dispatch<React.SetStateAction<OpenRecordedSet | null>>;
  reloadRecordedSets(): void;
  onToggleRecording(): void;
}

export function useRecording(feedback: Feedback): Recording {
  const { show } = feedback;
  const [recordingSetId, setRecordingSetId] = useState<number | null>(null);
  const [recordedSets, setRecordedSets] = useState<RecordedSetRow[]>([]);
  const [openRecordedSet, setOpenRecordedSet] = useState<OpenRecordedSet | null>(null);
  const guard = useRef(latestGuard());
  // Counts the button's own changes of `recordingSetId`: a list asked for
  // before the latest of them may predate it, so it sets the list only.
  const toggled = useRef(0);

  // The open set in the library is the recording, whoever started it: this
  // page, another window, or a run of the program that ended without a stop.
  const reloadRecordedSets = useCallback(() => {
    const g = guard.current;
    const ticket = g.next();
    const asked = toggled.current;
    callCommand<RecordedSetRow[]>("list_recorded_sets").then(
      (sets) => {
        if (!g.tryApply(ticket)) return;
        setRecordedSets(sets);
        if (toggled.current === asked) setRecordingSetId(openSetOf(sets));
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    const g = latestGuard();
    guard.current = g;
    reloadRecordedSets();
    return () => g.close();
  }, [reloadRecordedSets]);

  const onToggleRecording = useCallback(() => {
    const change = (id: number | null) => {
      toggled.current += 1;
      setRecordingSetId(id);
    };
    const run = async () => {
      if (recordingSetId !== null) {
        try {
          await callCommand("stop_recording", { setId: recordingSetId });
        } catch (e) {
          // Stopped elsewhere (another window) since this page last looked.
          if (stopFoundEnded(e)) change(null);
          throw e;
        }
        change(null);
        show("ok", RECORDING_STOPPED);
      } else {
        const name = `Set ${new Date().toLocaleString()}`;
        const id = await callCommand<number>("start_recording", { name });
        change(id);
        show("ok", RECORDING_STARTED);
      }
    };
    // After a refusal too: the list shows what the library holds open now, so
    // a set started elsewhere can be stopped from here.
    run()
      .catch((e) => show("err", `Recording failed: ${errorText(e)}`))
      .finally(reloadRecordedSets);
  }, [recordingSetId, show, reloadRecordedSets]);

  return useMemo(
    () => ({
      recordingSetId,
      recordedSets,
      openRecordedSet,
      setOpenRecordedSet,
      reloadRecordedSets,
      onToggleRecording,
    }),
    [
      recordingSetId,
      recordedSets,
      openRecordedSet,
      setOpenRecordedSet,
      reloadRecordedSets,
      onToggleRecording,
    ],
  );
}
