// Where the picture goes: a canvas box on whole device pixels, its drawing buffer, and the
// picture rectangle inside it, drawn at a whole multiple where that fits.

export interface ContainerRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PicturePlacement {
  left: number;
  top: number;
  width: number;
  height: number;
  originX: number;
  originY: number;
  sourceWidth: number;
  sourceHeight: number;
  backingWidth: number;
  backingHeight: number;
  x: number;
  y: number;
  w: number;
  h: number;
  scale: number;
  integer: number;
}

// Halves go up.
const round = (v: number) => Math.floor(v + 0.5);

/** The smallest whole number of device pixels that is a whole number of CSS pixels too. */
export function granularity(ratio: number): number {
  for (let k = 1; k <= 10; k++) {
    const v = k * ratio;
    if (Math.abs(v - Math.round(v)) < 1e-6) return Math.round(v);
  }
  return 1;
}

function box(pictureStart: number, pictureLength: number, fitStart: number, fitEnd: number, b: number) {
  const spanStart = Math.min(pictureStart, fitStart);
  const spanEnd = Math.max(pictureStart + pictureLength, fitEnd);
  const first = Math.floor(spanStart);
  const r = Math.ceil(spanEnd) - first;
  const length = Math.ceil(r / b - 1e-9) * b;
  return { start: first - Math.floor((length - r) / 2), length };
}

export function placePicture(
  container: ContainerRect,
  source: { width: number; height: number },
  ratio: number,
  zoomed: boolean,
  exactScale: number,
): PicturePlacement | null {
  const { width: sw, height: sh } = source;
  if (!(container.width > 0 && container.height > 0 && sw > 0 && sh > 0 && ratio > 0)) return null;
  const s = Math.min(container.width / sw, container.height / sh);
  const c = (container.left + (container.width - sw * s) / 2) * ratio;
  const u = c + sw * s * ratio;
  const l = (container.top + (container.height - sh * s) / 2) * ratio;
  const d = l + sh * s * ratio;
  const f = s * ratio;
  const p = round(f);
  const qualifies = (n: number) => Number.isInteger(n) && n >= 1 && n <= 3 && n * sw <= sw * f + 2 && n * sh <= sh * f + 2;
  const n = qualifies(exactScale) ? exactScale : qualifies(p) && f <= p * 1.03 ? p : 0;
  let px: number, py: number, pw: number, ph: number;
  if (n > 0) {
    pw = n * sw;
    ph = n * sh;
    px = round((c + u - pw) / 2);
    py = round((l + d - ph) / 2);
  } else {
    px = round(c);
    py = round(l);
    pw = Math.max(1, round(u) - px);
    ph = Math.max(1, round(d) - py);
  }
  const b = granularity(ratio);
  const bx = box(px, pw, c, u, b);
  const by = box(py, ph, l, d, b);
  const left = bx.start / ratio - container.left;
  const top = by.start / ratio - container.top;
  const placement: PicturePlacement = {
    left, top, width: bx.length / ratio, height: by.length / ratio,
    originX: container.width / 2 - left, originY: container.height / 2 - top,
    sourceWidth: sw, sourceHeight: sh, backingWidth: bx.length, backingHeight: by.length,
    x: px - bx.start, y: py - by.start, w: pw, h: ph, scale: pw / sw, integer: n,
  };
  if (zoomed && placement.w < sw) {
    // Draw the source one to one into a larger buffer: the browser shrinks it into the box and
    // the zoom transform enlarges it again without loss.
    const e = sw / placement.w;
    Object.assign(placement, {
      backingWidth: round(bx.length * e), backingHeight: round(by.length * e),
      x: round(placement.x * e), y: round(placement.y * e), w: sw, h: sh, scale: 1, integer: 1,
    });
  }
  return placement;
}

export function samePlacement(a: PicturePlacement | null, b: PicturePlacement | null): boolean {
  if (!a || !b) return a === b;
  const near = (k: keyof PicturePlacement) => Math.abs(a[k] - b[k]) < 1e-6;
  const exact = (k: keyof PicturePlacement) => a[k] === b[k];
  return (
    (["backingWidth", "backingHeight", "x", "y", "w", "h", "sourceWidth", "sourceHeight"] as const).every(exact) &&
    (["left", "top", "width", "height", "originX", "originY"] as const).every(near)
  );
}

export type RendererKind = "webgl" | "2d";

/** The path the diagnostics and the canvas show. */
export function renderPath(placement: PicturePlacement | null, kind: RendererKind): string {
  if (placement && placement.integer > 0) return `integer-${placement.integer}x`;
  return kind === "webgl" ? "webgl-bicubic" : "2d";
}

/** The path as the playback keeper reports it: the renderer's kind added where the path hides it. */
export function keeperPath(placement: PicturePlacement | null, kind: RendererKind): string {
  const path = renderPath(placement, kind);
  return path.startsWith(kind) ? path : `${path} (${kind})`;
}
