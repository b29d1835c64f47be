// Which track a press on a row of the track table acts on. The table reuses its
// row elements: a refresh that lands while the mouse button is down puts
// another track under the same element and buttons. A click or double-click
// acts only on the track that was under the pointer when its press began;
// when the row shows another by the release, nothing happens, and the DJ
// presses again on what they see.

// The tracks a row showed at the presses of one click sequence.
export interface RowPress {
  // At the sequence's first press (a double-click's first).
  first: number;
  // At its latest press.
  last: number;
}

/** The presses after a mouse button went down on a row showing `trackId`;
 *  `count` is the press's click count, 2 for a double-click's second. */
export function pressed(prev: RowPress | null, count: number, trackId: number): RowPress {
  if (count > 1 && prev) return { first: prev.first, last: trackId };
  return { first: trackId, last: trackId };
}

/** The track a click acts on, or null. `count` is the click's count: 0 for a
 *  click no press began (a keyboard's or a script's), which acts on the row as
 *  it shows. */
export function clickedTrack(press: RowPress | null, count: number, trackId: number) {
  if (count === 0) return trackId;
  return press?.last === trackId ? trackId : null;
}

/** The track a double-click acts on, or null: both of its presses and its
 *  release found the same track. */
export function doubleClickedTrack(press: RowPress | null, trackId: number) {
  return press?.first === trackId && press.last === trackId ? trackId : null;
}
