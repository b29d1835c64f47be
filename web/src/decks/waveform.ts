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

// A band triple's colour as 0xRRGGBB. Math.round rounds halves upward, as the
// colours are defined.
export function bandRgb(low: number, mid: number, high: number): number {
  const t = low + mid + high;
  if (t <= 0) return 0;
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
  return (red << 16) | (green << 8) | blue;
}

export function rgbText(rgb: number): string {
  return `rgb(${rgb >> 16},${(rgb >> 8) & 255},${rgb & 255})`;
}

export function bandColor(low: number, mid: number, high: number): string {
  return rgbText(bandRgb(low, mid, high));
}

// Colours by packed band triple; a redraw asks for the same few hundred again
// five times a second. Cleared when it grows, so memory stays bounded.
const colorCache = new Map<number, number>();
function cachedBandRgb(low: number, mid: number, high: number): number {
  const key = (low << 16) | (mid << 8) | high;
  let rgb = colorCache.get(key);
  if (rgb === undefined) {
    if (colorCache.size >= 8192) colorCache.clear();
    rgb = bandRgb(low, mid, high);
    colorCache.set(key, rgb);
  }
  return rgb;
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

// Calls bar(x, top, height, rgb) for each CSS-pixel column of a W x H view
// that holds anything: its points' largest band levels set the bar's colour, the
// strongest of them its height, symmetric around the middle. When the window
// holds fewer points than columns, neighbouring columns repeat a point.
export function waveformBars(
  W: number,
  H: number,
  data: Uint8Array,
  positionMs: number,
  durationMs: number,
  zoomed: boolean,
  bar: (x: number, top: number, height: number, rgb: number) => void,
): void {
  const mid = H / 2;
  const N = Math.floor(data.length / 3);
  const view = viewWindow(positionMs, durationMs, zoomed);
  const a0 = Math.floor(view.start * N);
  const a1 = Math.min(N, Math.ceil((view.start + view.width) * N));
  const n = Math.max(1, a1 - a0);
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
    bar(x, mid - h, 2 * h, cachedBandRgb(lo, md, hi));
  }
}

export function playheadX(
  W: number,
  positionMs: number,
  durationMs: number,
  zoomed: boolean,
): number {
  return Math.round(viewWindow(positionMs, durationMs, zoomed).playhead * W);
}

// Pixels are written as 32-bit words, in the machine's byte order.
const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
function pixel(rgb: number, alpha: number): number {
  const r = rgb >> 16;
  const g = (rgb >> 8) & 255;
  const b = rgb & 255;
  return littleEndian
    ? ((alpha << 24) | (b << 16) | (g << 8) | r) >>> 0
    : ((r << 24) | (g << 16) | (b << 8) | alpha) >>> 0;
}

// Each canvas's pixel buffer, kept while its size stays, with what its bars
// show: while the points and the window stay (the overview's window is the
// whole track), a redraw reuses the bars and only moves the lines; while the
// playhead stays on the same column too, the canvas already shows it all.
interface Bars {
  image: ImageData;
  data: Uint8Array;
  W: number;
  H: number;
  start: number;
  width: number;
  playhead: number;
}
const buffers = new WeakMap<HTMLCanvasElement, Bars>();
// The canvases that show their kept bars and playhead as last drawn.
const drawn = new WeakSet<HTMLCanvasElement>();

function writeBars(
  image: ImageData,
  r: number,
  W: number,
  H: number,
  data: Uint8Array,
  positionMs: number,
  durationMs: number,
  zoomed: boolean,
): void {
  const bw = image.width;
  const bh = image.height;
  const words = new Uint32Array(image.data.buffer);
  words.fill(0);
  waveformBars(W, H, data, positionMs, durationMs, zoomed, (x, top, height, rgb) => {
    const x0 = Math.round(x * r);
    const x1 = Math.min(bw, Math.round((x + 1) * r));
    const y0 = top * r;
    const y1 = (top + height) * r;
    const solid = pixel(rgb, 255);
    const yEnd = Math.min(bh, Math.ceil(y1));
    for (let y = Math.max(0, Math.floor(y0)); y < yEnd; y++) {
      // Edge rows take the share of the pixel the bar covers.
      const cover = Math.min(y1, y + 1) - Math.max(y0, y);
      const value = cover >= 1 ? solid : pixel(rgb, Math.round(cover * 255));
      const row = y * bw;
      for (let px = x0; px < x1; px++) words[row + px] = value;
    }
  });
}

// One redraw of a canvas element. The backing store follows the box at the
// device pixel ratio and is reassigned only when that size changes (which
// reallocates it). The bars are written straight into a pixel buffer, as a
// fillRect per column costs several times more at five redraws a second; the
// lines over them are drawn in CSS pixels. A box of no size (a hidden deck
// strip) draws nothing.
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
  if (canvas.width !== bw || canvas.height !== bh) {
    // A new backing store starts blank.
    canvas.width = bw;
    canvas.height = bh;
    drawn.delete(canvas);
  }
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const line = Math.round(H / 2);
  if (!data || data.length < 3) {
    drawn.delete(canvas);
    ctx.setTransform(r, 0, 0, r, 0, 0);
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = EMPTY_LINE;
    ctx.fillRect(0, line, W, 1);
    return;
  }
  const view = viewWindow(positionMs, durationMs, zoomed);
  let bars = buffers.get(canvas);
  if (!bars || bars.image.width !== bw || bars.image.height !== bh) {
    bars = { image: new ImageData(bw, bh), data, W, H, start: NaN, width: NaN, playhead: NaN };
    buffers.set(canvas, bars);
  }
  const image = bars.image;
  const same =
    bars.data === data &&
    bars.W === W &&
    bars.H === H &&
    bars.start === view.start &&
    bars.width === view.width;
  const playhead = playheadX(W, positionMs, durationMs, zoomed);
  // A whole track's overview moves its playhead by a column every second or
  // so: the polls between change nothing it shows.
  if (same && bars.playhead === playhead && drawn.has(canvas)) return;
  if (!same) {
    Object.assign(bars, { data, W, H, start: view.start, width: view.width });
    writeBars(image, r, W, H, data, positionMs, durationMs, zoomed);
  }
  bars.playhead = playhead;
  drawn.add(canvas);
  ctx.putImageData(image, 0, 0);
  ctx.setTransform(r, 0, 0, r, 0, 0);
  ctx.fillStyle = MIDDLE_LINE;
  ctx.fillRect(0, line, W, 1);
  ctx.fillStyle = PLAYHEAD;
  ctx.fillRect(playhead, 0, 1, H);
}
