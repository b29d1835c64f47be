// The library browser's rules and texts, without React.
import type { DeckPair } from "../shell/usePolls";
import type { ArcShape, CrateNode, CrateRef, SimilarSeed, SmartCriteria } from "../lib/types";
import { groupDigits, titleOrUntitled } from "../lib/format";

// What the table area shows when there are no rows: one line or two.
export function emptyTableMessage(
  similarSeed: SimilarSeed | null,
  crate: CrateRef | null,
  searchText: string,
): string[] {
  if (similarSeed)
    return [
      `Nothing else in your library is close enough in key or BPM to "${similarSeed.title}" yet.`,
    ];
  const needle = searchText.trim();
  if (crate && needle !== "") return [`No tracks in "${crate.name}" match "${needle}".`];
  if (crate) return [`"${crate.name}" is empty.`];
  return [
    "No tracks yet. Import a rekordbox XML export to get started —",
    "Preferences → Advanced → Database → rekordbox xml, then File → Export Collection in xml format.",
  ];
}

// The load-more line's text, or null while every row is shown.
export function loadMoreText(shown: number, total: number): string | null {
  if (shown === 0 || shown >= total) return null;
  return `Showing ${groupDigits(shown)} of ${groupDigits(total)} — load more`;
}

// Deck B when A is playing and B is not; otherwise A.
export function pickDeckForTrack(status: DeckPair): number {
  return status[0].playing && !status[1].playing ? 1 : 0;
}

export function bpmText(bpm: number | null): string {
  return bpm ? bpm.toFixed(1) : "—";
}

export function hasEnergy(energy: number | null): energy is number {
  return energy !== null && energy !== 0;
}

export function energyTooltip(energy: number): string {
  return `${energy}/10 — our own heuristic (loudness/onsets/brightness), not Mixed In Key's scale`;
}

// Compatible tracks can only be found from a tempo or a key.
export function canFindSimilar(row: { bpm: number | null; key: string | null }): boolean {
  return !!row.bpm || !!row.key;
}

export function seedOf(row: { id: number; title: string | null }): SimilarSeed {
  return { id: row.id, title: titleOrUntitled(row.title) };
}

export function crateRefOf(node: CrateNode): CrateRef {
  return { id: node.id, name: node.name, kind: node.kind };
}

export function smartRoots(tree: CrateNode[]): CrateNode[] {
  return tree.filter((n) => n.kind === "smart");
}

export function crateMarker(kind: CrateNode["kind"]): string {
  return kind === "folder" ? "▸ " : kind === "smart" ? "✦ " : "";
}

export function crateIndentPx(depth: number): number {
  return 14 + 14 * depth;
}

// The smart-crate form's eight texts and three boxes, as typed.
export interface SmartFormFields {
  name: string;
  text: string;
  bpmMin: string;
  bpmMax: string;
  energyMin: string;
  energyMax: string;
  key: string;
  genre: string;
  unprepped: boolean;
  neverPlayed: boolean;
  missingFiles: boolean;
}

export const EMPTY_SMART_FORM: SmartFormFields = {
  name: "",
  text: "",
  bpmMin: "",
  bpmMax: "",
  energyMin: "",
  energyMax: "",
  key: "",
  genre: "",
  unprepped: false,
  neverPlayed: false,
  missingFiles: false,
};

type NumberField = "bpmMin" | "bpmMax" | "energyMin" | "energyMax";

// The limits the number inputs carry; the web view's own validation blocks the
// submission at a field outside them, and buildCriteria refuses the same values
// so nothing is ever sent for them.
export const NUMBER_LIMITS: Record<NumberField, { min?: number; max?: number }> = {
  bpmMin: {},
  bpmMax: {},
  energyMin: { min: 1, max: 10 },
  energyMax: { min: 1, max: 10 },
};

// A number field's value: undefined when empty, null when not acceptable.
export function numberFieldValue(field: NumberField, raw: string): number | undefined | null {
  if (raw.trim() === "") return undefined;
  const n = Number(raw);
  if (!Number.isInteger(n)) return null;
  const { min, max } = NUMBER_LIMITS[field];
  if ((min !== undefined && n < min) || (max !== undefined && n > max)) return null;
  return n;
}

// The criteria the form sends, with only the fields filled in; null when a
// number field holds a value the form does not accept.
export function buildCriteria(f: SmartFormFields): SmartCriteria | null {
  const c: SmartCriteria = {};
  const text = f.text.trim();
  if (text) c.text = text;
  for (const field of ["bpmMin", "bpmMax", "energyMin", "energyMax"] as const) {
    const v = numberFieldValue(field, f[field]);
    if (v === null) return null;
    if (v !== undefined) c[field] = v;
  }
  const key = f.key.trim();
  if (key) c.key = key;
  const genre = f.genre.trim();
  if (genre) c.genre = genre;
  if (f.unprepped) c.unprepped = true;
  if (f.neverPlayed) c.neverPlayed = true;
  if (f.missingFiles) c.missingFiles = true;
  return c;
}

export const ARC_SHAPES: readonly { value: ArcShape; label: string; hint: string }[] = [
  { value: "build", label: "Build", hint: "ascending — warm-up / opening set" },
  { value: "peak", label: "Peak", hint: "low → high → low — the classic full-set shape" },
  { value: "coolDown", label: "Cool-down", hint: "descending — closing set" },
];

const TIERS = [
  { colour: "#3ddc97", tooltip: "Great transition" },
  { colour: "#ffb84d", tooltip: "Workable transition" },
  { colour: "#4d9fff", tooltip: "Rough transition" },
  { colour: "#ff5470", tooltip: "Poor transition" },
] as const;

// The dot of a harmonize row: none on the first; a missing or unknown tier
// counts as the worst.
export function tierDot(
  index: number,
  tier: number | null,
): { colour: string; tooltip: string | undefined } {
  if (index === 0) return { colour: "transparent", tooltip: undefined };
  const t = tier !== null && Number.isInteger(tier) && tier >= 0 && tier <= 3 ? tier : 3;
  return TIERS[t];
}

export function unratedNote(count: number): string {
  return count > 0
    ? ` ${count} unrated track(s) appended at the end — run Scan to include them in the arc.`
    : "";
}

// The height of an arc step's bar, in percent of the highest energy shown.
export function arcFillPercent(energy: number | null, steps: { energy: number | null }[]): number {
  const top = Math.max(1, ...steps.map((s) => s.energy ?? 0));
  return ((energy ?? 0) / top) * 100;
}

export function recordedSetSubtitle(
  startedAt: number,
  endedAt: number | null,
  plays: number,
): string {
  const date = new Date(startedAt).toLocaleDateString();
  const count = `${plays}${plays === 1 ? " track" : " tracks"}`;
  return `${date} · ${count}${endedAt === null ? " · recording now" : ""}`;
}

export function playTime(playedAt: number): string {
  return new Date(playedAt).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}
