// How the page knows what the library records: the open set lives only in the
// library, so whichever window (or an earlier run of the program) started it,
// the list of sets says whether, and into which set, plays are being logged.
import type { RecordedSetRow } from "../lib/types";

// The native refusal of a stop whose set has ended already (or never existed).
export const STOP_REFUSED = "That recording isn't active (already stopped, or doesn't exist).";

// The set the Record button stops: the library's open set, or none. Only one is
// ever open; should more be, the oldest (lowest id) goes first, and the next
// shows at the reload after its stop.
export function openSetOf(sets: readonly RecordedSetRow[]): number | null {
  let open: number | null = null;
  for (const set of sets) {
    if (set.endedAt === null && (open === null || set.id < open)) open = set.id;
  }
  return open;
}

// Whether a failed stop means the set is no longer open: then the button has
// nothing left to stop.
export function stopFoundEnded(error: unknown): boolean {
  return String(error) === STOP_REFUSED;
}
