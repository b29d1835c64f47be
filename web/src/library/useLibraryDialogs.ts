import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { errorText } from "../lib/format";
import { latestGuard } from "../lib/latest";
import type {
  ArcPreview,
  ArcShape,
  CrateNode,
  HarmonizeStep,
  RecordedPlayRow,
  RecordedSetRow,
  SmartCriteria,
} from "../lib/types";
import type { Feedback } from "../shell/useFeedback";
import type { Recording } from "../shell/useRecording";
import type { Library } from "./useLibrary";

// The library's dialogs and the crate operations that change the library: the
// smart-crate form, harmonize and energy-arc reorders, the recorded-set dialog.
export interface LibraryDialogs {
  harmonizeSteps: HarmonizeStep[] | null;
  arcPreview: ArcPreview | null;
  arcShape: ArcShape;
  onCreateSmartCrate(name: string, criteria: SmartCriteria): void;
  onDeleteSmartCrate(node: CrateNode): void;
  onHarmonizePreview(): void;
  onHarmonizeApply(): void;
  onHarmonizeCancel(): void;
  onEnergyArcPreview(shape: ArcShape): void;
  onEnergyArcApply(): void;
  onEnergyArcCancel(): void;
  onOpenRecordedSet(set: RecordedSetRow): void;
  onRemoveRecordedPlay(playId: number): void;
  onCloseRecordedSet(): void;
}

export function useLibraryDialogs(
  library: Library,
  recording: Recording,
  feedback: Feedback,
): LibraryDialogs {
  const { show, setBusy } = feedback;
  const { searchText, selectedCrate, setSelectedCrate, refreshLibrary, setSmartFormOpen } = library;
  const { setOpenRecordedSet, reloadRecordedSets } = recording;
  const [harmonizeSteps, setHarmonizeSteps] = useState<HarmonizeStep[] | null>(null);
  const [arcPreview, setArcPreview] = useState<ArcPreview | null>(null);
  const [arcShape, setArcShape] = useState<ArcShape>("peak");

  // Only the newest preview of each kind and the newest opened set may land.
  const harmonizeGuard = useRef(latestGuard());
  const arcGuard = useRef(latestGuard());
  const setGuard = useRef(latestGuard());
  useEffect(() => {
    const guards = [latestGuard(), latestGuard(), latestGuard()];
    [harmonizeGuard.current, arcGuard.current, setGuard.current] = guards;
    return () => guards.forEach((g) => g.close());
  }, []);

  const onCreateSmartCrate = useCallback(
    (name: string, criteria: SmartCriteria) => {
      const text = searchText;
      const crate = selectedCrate;
      // The refresh after a done action fails under the action's own prefix.
      callCommand<number>("create_smart_playlist", { name, criteria })
        .then(() => {
          setSmartFormOpen(false);
          return refreshLibrary(text, crate);
        })
        .catch((e) => show("err", `Could not create smart crate: ${errorText(e)}`));
    },
    [searchText, selectedCrate, setSmartFormOpen, refreshLibrary, show],
  );

  const onDeleteSmartCrate = useCallback(
    (node: CrateNode) => {
      const text = searchText;
      const wasSelected = selectedCrate?.id === node.id;
      const crate = wasSelected ? null : selectedCrate;
      if (wasSelected) setSelectedCrate(null);
      callCommand("delete_playlist", { playlistId: node.id })
        .then(() => refreshLibrary(text, crate))
        .catch((e) => show("err", `Could not delete "${node.name}": ${errorText(e)}`));
    },
    [searchText, selectedCrate, setSelectedCrate, refreshLibrary, show],
  );

  const onHarmonizePreview = useCallback(() => {
    if (selectedCrate?.kind !== "list") return;
    const g = harmonizeGuard.current;
    const ticket = g.next();
    setBusy(true);
    callCommand<HarmonizeStep[]>("harmonize_preview", {
      playlistId: selectedCrate.id,
      lockFirst: null,
      lockLast: null,
    })
      .then(
        (steps) => {
          if (g.tryApply(ticket)) setHarmonizeSteps(steps);
        },
        (e) => show("err", `Harmonize failed: ${errorText(e)}`),
      )
      .finally(() => setBusy(false));
  }, [selectedCrate, setBusy, show]);

  const applyOrder = useCallback(
    (command: string, ids: number[], close: () => void, done: string) => {
      if (!selectedCrate) return;
      const text = searchText;
      const crate = selectedCrate;
      setBusy(true);
      // Busy holds until the refresh after the apply has ended too.
      callCommand(command, { playlistId: crate.id, orderedTrackIds: ids })
        .then(() => {
          close();
          show("ok", `Reordered "${crate.name}" ${done}`);
          return refreshLibrary(text, crate);
        })
        .catch((e) => show("err", `Could not apply the new order: ${errorText(e)}`))
        .finally(() => setBusy(false));
    },
    [selectedCrate, searchText, setBusy, show, refreshLibrary],
  );

  const onHarmonizeApply = useCallback(() => {
    if (!harmonizeSteps) return;
    applyOrder(
      "harmonize_apply",
      harmonizeSteps.map((s) => s.id),
      () => setHarmonizeSteps(null),
      "by harmonic/tempo compatibility.",
    );
  }, [harmonizeSteps, applyOrder]);

  const onHarmonizeCancel = useCallback(() => setHarmonizeSteps(null), []);

  const onEnergyArcPreview = useCallback(
    (shape: ArcShape) => {
      if (selectedCrate?.kind !== "list") return;
      const g = arcGuard.current;
      const ticket = g.next();
      setArcShape(shape);
      setBusy(true);
      callCommand<ArcPreview>("energy_arc_preview", { playlistId: selectedCrate.id, shape })
        .then(
          (preview) => {
            if (g.tryApply(ticket)) setArcPreview(preview);
          },
          (e) => show("err", `Energy-arc planning failed: ${errorText(e)}`),
        )
        .finally(() => setBusy(false));
    },
    [selectedCrate, setBusy, show],
  );

  const onEnergyArcApply = useCallback(() => {
    if (!arcPreview) return;
    applyOrder(
      "energy_arc_apply",
      arcPreview.steps.map((s) => s.id),
      () => setArcPreview(null),
      "by energy arc.",
    );
  }, [arcPreview, applyOrder]);

  const onEnergyArcCancel = useCallback(() => setArcPreview(null), []);

  const onOpenRecordedSet = useCallback(
    (set: RecordedSetRow) => {
      const g = setGuard.current;
      const ticket = g.next();
      callCommand<RecordedPlayRow[]>("recorded_set_plays", { setId: set.id }).then(
        (plays) => {
          if (g.tryApply(ticket)) setOpenRecordedSet({ set, plays });
        },
        (e) => show("err", `Could not load that set: ${errorText(e)}`),
      );
    },
    [setOpenRecordedSet, show],
  );

  const onRemoveRecordedPlay = useCallback(
    (playId: number) => {
      callCommand("remove_recorded_play", { playId }).then(
        () => {
          setOpenRecordedSet((open) =>
            open ? { ...open, plays: open.plays.filter((p) => p.id !== playId) } : open,
          );
          reloadRecordedSets();
        },
        (e) => show("err", `Could not remove that track: ${errorText(e)}`),
      );
    },
    [setOpenRecordedSet, reloadRecordedSets, show],
  );

  const onCloseRecordedSet = useCallback(() => setOpenRecordedSet(null), [setOpenRecordedSet]);

  return useMemo(
    () => ({
      harmonizeSteps,
      arcPreview,
      arcShape,
      onCreateSmartCrate,
      onDeleteSmartCrate,
      onHarmonizePreview,
      onHarmonizeApply,
      onHarmonizeCancel,
      onEnergyArcPreview,
      onEnergyArcApply,
      onEnergyArcCancel,
      onOpenRecordedSet,
      onRemoveRecordedPlay,
      onCloseRecordedSet,
    }),
    [
      harmonizeSteps,
      arcPreview,
      arcShape,
      onCreateSmartCrate,
      onDeleteSmartCrate,
      onHarmonizePreview,
      onHarmonizeApply,
      onHarmonizeCancel,
      onEnergyArcPreview,
      onEnergyArcApply,
      onEnergyArcCancel,
      onOpenRecordedSet,
      onRemoveRecordedPlay,
      onCloseRecordedSet,
    ],
  );
}
