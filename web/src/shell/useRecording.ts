import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import { latestGuard } from "../lib/latest";
import type { OpenRecordedSet, RecordedSetRow } from "../lib/types";
import type { Feedback } from "./useFeedback";

export const RECORDING_STARTED =
  "Recording started — every play (deck button or controller) is now being captured.";
export const RECORDING_STOPPED = "Recording stopped.";

export interface Recording {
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

  const reloadRecordedSets = useCallback(() => {
    const g = guard.current;
    const ticket = g.next();
    callCommand<RecordedSetRow[]>("list_recorded_sets").then(
      (sets) => {
        if (g.tryApply(ticket)) setRecordedSets(sets);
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
    const run = async () => {
      if (recordingSetId !== null) {
        await callCommand("stop_recording", { setId: recordingSetId });
        setRecordingSetId(null);
        show("ok", RECORDING_STOPPED);
      } else {
        const name = `Set ${new Date().toLocaleString()}`;
        const id = await callCommand<number>("start_recording", { name });
        setRecordingSetId(id);
        show("ok", RECORDING_STARTED);
      }
      reloadRecordedSets();
    };
    run().catch((e) => show("err", `Recording failed: ${errorText(e)}`));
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
