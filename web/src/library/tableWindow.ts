// The track table's geometry, without React: every row is one fixed height and
// sits at its own offset, so the rows in view follow from the scroll position
// alone and nothing has to measure a cell.

// One body row: 7 px padding above and below a 17 px line, and its 1 px border.
export const ROW_PX = 32;
// Rows drawn beyond each edge of the view, so a fast scroll never shows a gap
// before the next rows are in.
export const MARGIN_ROWS = 8;
// Rows drawn past the view in the direction it moves beyond that margin, so
// most scroll steps find their rows drawn and change nothing.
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

// The first row to draw with `top` at the top of the view, when `drawn` is the
// first drawn now: kept while the view and a margin on each side are drawn;
// otherwise the margin is left behind the view and the rest of the pool lies
// ahead of it in the direction it moved.
export function drawnFirst(
  drawn: number,
  top: number,
  viewPx: number,
  count: number,
  pool: number,
): number {
  const last = count - pool;
  const within = (first: number) => Math.max(0, Math.min(first, last));
  const from = Math.max(0, top - MARGIN_ROWS);
  const to = Math.min(count, top + rowsInView(viewPx) + MARGIN_ROWS);
  const kept = within(drawn);
  if (from >= kept && to <= kept + pool) return kept;
  return top < kept + MARGIN_ROWS ? within(to - pool) : within(from);
}

// The row at the top of the view when the body is scrolled `bodyTop` px past
// it (negative while the body starts below the view's top).
export function topRow(bodyTop: number): number {
  return Math.floor(bodyTop / ROW_PX);
}

// The row each element of the pool shows: row i is always in element i mod
// pool, so a scroll step gives new rows only to the elements whose rows left.
export function slotRows(first: number, pool: number): number[] {
  const slots = new Array<number>(pool);
  for (let i = first; i < first + pool; i++) slots[i % pool] = i;
  return slots;
}
