// The five modes, in mode-bar order.
export type ModeId = "select" | "create" | "mix" | "publish" | "live";

export interface ModeDef {
  id: ModeId;
  label: string;
  hint: string;
}

export const MODES: readonly ModeDef[] = [
  { id: "select", label: "Select", hint: "Browse and choose tracks from your library" },
  { id: "create", label: "Create", hint: "Produce your own music (not built yet)" },
  { id: "mix", label: "Mix", hint: "Blend, audition, and lay out the set" },
  { id: "publish", label: "Publish", hint: "Check the set, then save or share it" },
  { id: "live", label: "Live", hint: "Perform the set end to end" },
];

// The deck strip is shown in the three stages that play or check a set; it stays
// mounted (and the decks keep playing) in the others.
export function showsDeckStrip(mode: ModeId): boolean {
  return mode === "mix" || mode === "publish" || mode === "live";
}

// Modes whose entry moves the sidebar to the Plans tab and opens a plan.
export function usesPlans(mode: ModeId): boolean {
  return showsDeckStrip(mode);
}
