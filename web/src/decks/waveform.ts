// Stored waveform blobs and their drawing. A blob is a version byte 1 followed by
// three band levels (low, mid, high, 0..255) per point; the points divide the
// whole track evenly, so both the overview and the detail array are placed on
// the track's time axis by proportion alone. Kept free of imports so the drawing
// benchmark can load this module into the page as it is.

// The detail view's window around the playhead.
export const DETAIL_WINDOW_MS = 12_000;

const EMPTY_LINE = "rgba(255,255,255,.14)";
const MIDDLE_LINE = "rgba(0,0,0,.35)";
const PLAYHEAD = "#fff";

// Base64 text (as `track_waveform` sends it) to the points after the version
// byte, or null for text that isn't base64, no bytes, or another version.
export function decodeWaveformBlob(text: string): Uint8Array | null {
  let raw: string;
  try {
    raw = atob(text);
  } catch {
    return null;
  }
  if (raw.length === 0 || raw.charCodeAt(0) !== 1) return null;
  const points = new Uint8Array(raw.length - 1);
  for (let i = 0; i < points.length; i++) points[i] = raw.charCodeAt(i + 1);
  return points;
}

// Math.round rounds halves upward, as the colours are defined.
export function bandColor(low: number, mid: number, high: number): string {
  const t = low + mid + high;
  if (t <= 0) return "rgb(0,0,0)";
  const a = (low / t) ** 1.8;
  const b = (mid / t) ** 1.8;
  const c = (high / t) ** 1.8;
  const u = a + b + c || 1;
  const l = a / u;
  const m = b / u;
  const h = c / u;
  const red = Math.round(255 * Math.min(1, 0.95 * l + 0.75 * m + 0.35 * h));
  const green = Math.round(255 * Math.min(1, 0.35 * l + 0.8 * m + 0.7 * h));
  const blue = Math.round(255 * Math.min(1, 0.3 * l + 0.45 * m + 1.0 * h));
  return `rgb(${red},${green},${blue})`;
}

// Colours by packed band triple; a redraw asks for the same few hundred again
// five times a second. Cleared when it grows, so memory stays bounded.
const colorCache = new Map<number, string>();
function cachedBandColor(low: number, mid: number, high: number): string {
  const key = (low << 16) | (mid << 8) | high;
  let color = colorCache.get(key);
  if (color === undefined) {
    if (colorCache.size >= 8192) colorCache.clear();
    color = bandColor(low, mid, high);
    colorCache.set(key, color);
  }
  return color;
}

export interface ViewWindow {
  // Fractions of the track: the window's start and width, and the playhead's
  // place within the window (0 = left edge, 1 = right edge).
  start: number;
  width: number;
  playhead: number;
}

export function viewWindow(positionMs: number, durationMs: number, zoomed: boolean): ViewWindow {
  const f = durationMs > 0 ? positionMs / durationMs : 0;
  if (!zoomed) return { start: 0, width: 1, playhead: f };
  const width = durationMs > 0 ? Math.min(1, DETAIL_WINDOW_MS / durationMs) : 1;
  const start = Math.max(0, Math.min(1 - width, f - width / 2));
  return { start, width, playhead: (f - start) / width };
}

// What the drawing needs of a 2D context, so the column rules can be tested
// without a browser.
export interface Painter {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, w: number, h: number): void;
}

// Draws a W x H (CSS pixels) view of the points onto a cleared, scaled context.
export function drawWaveform(
  ctx: Painter,
  W: number,
  H: number,
  data: Uint8Array | null,
  positionMs: number,
  durationMs: number,
  zoomed: boolean,
): void {
  const mid = H / 2;
  const line = Math.round(mid);
  if (!data || data.length < 3) {
    ctx.fillStyle = EMPTY_LINE;
    ctx.fillRect(0, line, W, 1);
    return;
  }
  const N = Math.floor(data.length / 3);
  const view = viewWindow(positionMs, durationMs, zoomed);
  const a0 = Math.floor(view.start * N);
  const a1 = Math.min(N, Math.ceil((view.start + view.width) * N));
  const n = Math.max(1, a1 - a0);
  let current = "";
  for (let x = 0; x < W; x++) {
    const p = a0 + Math.floor((x * n) / W);
    const q = Math.min(N, Math.max(p + 1, a0 + Math.floor(((x + 1) * n) / W)));
    let lo = 0;
    let md = 0;
    let hi = 0;
    for (let i = p; i < q; i++) {
      const k = i * 3;
      if (data[k] > lo) lo = data[k];
      if (data[k + 1] > md) md = data[k + 1];
      if (data[k + 2] > hi) hi = data[k + 2];
    }
    const peak = Math.max(lo, md, hi);
    if (peak === 0) continue;
    const h = Math.max(1, (peak / 255) * mid);
    const color = cachedBandColor(lo, md, hi);
    if (color !== current) {
      ctx.fillStyle = color;
      current = color;
    }
    ctx.fillRect(x, mid - h, 1, 2 * h);
  }
  ctx.fillStyle = MIDDLE_LINE;
  ctx.fillRect(0, line, W, 1);
  ctx.fillStyle = PLAYHEAD;
  ctx.fillRect(Math.round(view.playhead * W), 0, 1, H);
}

// One redraw of a canvas element: size the backing store to the box at the
// device pixel ratio (reassigning it only when that size changes, which would
// reallocate it), then clear and draw in CSS pixels. A box of no size (a hidden
// deck strip) draws nothing.
export function paintCanvas(
  canvas: HTMLCanvasElement,
  data: Uint8Array | null,
  positionMs: number,
  durationMs: number,
  zoomed: boolean,
): void {
  const W = canvas.clientWidth;
  const H = canvas.clientHeight;
  if (W === 0 || H === 0) return;
  const r = window.devicePixelRatio || 1;
  const bw = Math.round(W * r);
  const bh = Math.round(H * r);
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(r, 0, 0, r, 0, 0);
  ctx.clearRect(0, 0, W, H);
  drawWaveform(ctx, W, H, data, positionMs, durationMs, zoomed);
}
