// The track table's geometry, without React: every row is one fixed height and
// sits at its own offset, so the rows in view follow from the scroll position
// alone and nothing has to measure a cell.

// One body row: 7 px padding above and below a 17 px line, and its 1 px border.
export const ROW_PX = 32;
// Rows drawn beyond each edge of the view, so a fast scroll never shows a gap
// before the next rows are in.
export const MARGIN_ROWS = 8;
// Rows drawn past the view in the direction it moves beyond that margin, a
// batch at a time in the frames before they are needed.
export const AHEAD_ROWS = 32;
// What a cell draws of a text; the rest stays in the row and its tooltip. A
// cell shows less than a hundred characters, and laying out megabytes of a
// title holds the page for seconds.
export const CELL_CHARS = 300;

// The text a cell draws: at most `max` characters, an ellipsis after a cut,
// never half of a surrogate pair.
export function cellText(text: string, max = CELL_CHARS): string {
  if (text.length <= max) return text;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end) + "…";
}

// The tooltip of a cell whose text was cut: the whole text; none otherwise, so
// the row's own tooltip shows.
export function cutTooltip(text: string, max = CELL_CHARS): string | undefined {
  return text.length > max ? text : undefined;
}

// How many row elements the view needs: those in a view `viewPx` high, the
// margins and the rows ahead, at most one per row.
export function poolSize(viewPx: number, count: number): number {
  return Math.min(count, rowsInView(viewPx) + 2 * MARGIN_ROWS + AHEAD_ROWS);
}

// Rows a growing pool takes beyond what its view needs. A new size moves every
// row to another element, so the whole table is drawn again: the pool grows
// with a taller view, a few rows at a time, and never shrinks with a shorter
// one, so a banner shown or dismissed above the table changes no row.
export const SPARE_ROWS = 4;

// The pool's size for a view `viewPx` high over `count` rows when it holds
// `pool` elements now: kept while that is enough, at most one per row.
export function keptPool(pool: number, viewPx: number, count: number): number {
  const need = poolSize(viewPx, count);
  if (pool >= need) return Math.min(pool, count);
  return Math.min(count, need + SPARE_ROWS);
}

// The rows a view `viewPx` high shows at most.
export function rowsInView(viewPx: number): number {
  return Math.ceil(Math.max(viewPx, 0) / ROW_PX) + 1;
}

// A run of consecutive rows, `first` up to `end` exclusive.
export interface Rows {
  first: number;
  end: number;
}

export const NO_ROWS: Rows = { first: 0, end: 0 };

// Rows drawn in one step beyond the rows in view: a few, so no frame holds the
// drawing of many, and more than a fast scroll moves into view in a frame.
export const BATCH_ROWS = 6;

// The rows a view `viewPx` high shows with row `top` at its top.
export function viewRows(top: number, viewPx: number, count: number): Rows {
  const first = Math.max(0, Math.min(top, count));
  return { first, end: Math.max(first, Math.min(count, top + rowsInView(viewPx))) };
}

// The rows worth drawing: those in view, a margin behind them and the rest of
// the pool ahead, in the direction the view moves; never more than the pool.
export function wantedRows(
  top: number,
  viewPx: number,
  count: number,
  pool: number,
  down: boolean,
): Rows {
  const n = Math.min(pool, count);
  const view = viewRows(top, viewPx, count);
  const first = down ? view.first - MARGIN_ROWS : view.end + MARGIN_ROWS - n;
  const kept = Math.max(0, Math.min(first, count - n));
  return { first: kept, end: kept + n };
}

// The rows drawn after one step from `drawn` (NO_ROWS for a new answer): every
// row in view, drawn now if it is not; then, within `batch` new rows in all,
// the wanted rows nearest the view. The run stays within the pool, so a row
// taken on at one end gives back the element of the row let go at the other.
export function drawStep(
  drawn: Rows,
  top: number,
  viewPx: number,
  count: number,
  pool: number,
  down: boolean,
  batch = BATCH_ROWS,
): Rows {
  const n = Math.min(pool, count);
  const view = viewRows(top, viewPx, count);
  let first = Math.min(drawn.first, count);
  let end = Math.min(drawn.end, count);
  let fresh = 0;
  if (end <= view.first || first >= view.end || first >= end) {
    ({ first, end } = view);
    fresh = end - first;
  } else {
    if (view.first < first) {
      fresh += first - view.first;
      first = view.first;
      end = Math.min(end, first + n);
    }
    if (view.end > end) {
      fresh += view.end - end;
      end = view.end;
      first = Math.max(first, end - n);
    }
  }
  const want = wantedRows(top, viewPx, count, pool, down);
  for (let left = batch - fresh; left > 0; left--) {
    // How far the next row above and below lies from the view.
    const above = first > want.first ? view.first - first + 1 : Infinity;
    const below = end < want.end ? end - view.end + 1 : Infinity;
    if (above === Infinity && below === Infinity) break;
    if (below < above || (below === above && down)) {
      end++;
      if (end - first > n) first++;
    } else {
      first--;
      if (end - first > n) end--;
    }
  }
  return first === drawn.first && end === drawn.end ? drawn : { first, end };
}

// Whether `drawn` holds every row of `want`.
export function holds(drawn: Rows, want: Rows): boolean {
  return drawn.first <= want.first && drawn.end >= want.end;
}

// The row at the top of the view when the body is scrolled `bodyTop` px past
// it (negative while the body starts below the view's top).
export function topRow(bodyTop: number): number {
  return Math.floor(bodyTop / ROW_PX);
}

// The row each element of the pool shows, -1 for none: row i is always in
// element i mod pool, so a step gives new rows only to the elements whose rows
// left, and the elements of rows not drawn are not there at all.
export function slotRows(drawn: Rows, pool: number): number[] {
  const slots = new Array<number>(pool).fill(-1);
  for (let i = drawn.first; i < drawn.end; i++) slots[i % pool] = i;
  return slots;
}

// What each element of the pool shows in the frame of a new answer: the new
// row where one is drawn, otherwise the row of the previous answer it showed
// (`kept`), left as it was so that frame changes only the rows in view; -1 for
// none. A kept row never takes an element a new row needs, so it never shows
// in view, and it goes at the next step.
export interface Slot {
  index: number;
  kept: boolean;
}

export function shownSlots(drawn: Rows, kept: Rows | null, pool: number): Slot[] {
  const now = slotRows(drawn, pool);
  const before = kept ? slotRows(kept, pool) : null;
  return now.map((index, slot) =>
    index >= 0 || !before
      ? { index, kept: false }
      : { index: before[slot], kept: before[slot] >= 0 },
  );
}
