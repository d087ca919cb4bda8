// The host's cursor pictures as CSS cursor values, and the built-in dot.

export const cursorKeywords = new Set([
  "default", "none", "text", "pointer", "ew-resize", "ns-resize", "nwse-resize", "nesw-resize",
  "move", "wait", "progress", "not-allowed", "crosshair", "help", "cell", "grab", "grabbing",
  "col-resize", "row-resize", "zoom-in", "zoom-out", "context-menu", "alias", "copy", "no-drop",
  "all-scroll", "vertical-text",
]);

export interface CursorImage {
  png: string;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
  scale: number;
}

export type SupportTest = ((property: string, value: string) => boolean) | null;

const base64Text = /^[A-Za-z0-9+/]*={0,2}$/;

export const isBase64Text = (v: unknown): v is string => typeof v === "string" && base64Text.test(v);

export const knownKeyword = (keyword: unknown): string =>
  typeof keyword === "string" && cursorKeywords.has(keyword) ? keyword : "default";

export function defaultSupportTest(): SupportTest {
  const css = (globalThis as { CSS?: { supports?: (p: string, v: string) => boolean } }).CSS;
  return typeof css?.supports === "function" ? (p, v) => css.supports!(p, v) : null;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The CSS cursor value for a keyword and an optional image, as the browser accepts it. */
export function cursorCssValue(keyword: string, image: CursorImage | null, supports: SupportTest = defaultSupportTest()): string {
  const fallback = knownKeyword(keyword);
  if (!image || !isBase64Text(image.png)) return fallback;
  const u = `url("data:image/png;base64,${image.png}")`;
  const a = clamp(Number.isFinite(image.scale) ? image.scale : 1, 1, 4);
  const w = Math.max(1, Math.round(image.width));
  const h = Math.max(1, Math.round(image.height));
  const hx = clamp(Math.round(image.hotX), 0, w - 1);
  const hy = clamp(Math.round(image.hotY), 0, h - 1);
  let candidates: string[];
  if (a === 1) candidates = [`${u} ${hx} ${hy}`];
  else {
    const sx = Math.min(Math.round(hx / a), Math.max(0, Math.round(w / a) - 1));
    const sy = Math.min(Math.round(hy / a), Math.max(0, Math.round(h / a) - 1));
    candidates = [`image-set(${u} ${a}x) ${sx} ${sy}`, `-webkit-image-set(${u} ${a}x) ${sx} ${sy}`, `${u} ${hx} ${hy}`];
  }
  for (const candidate of candidates) {
    const value = `${candidate}, ${fallback}`;
    if (!supports) return value;
    try {
      if (supports("cursor", value)) return value;
    } catch {
      // A throwing test rejects the candidate.
    }
  }
  return fallback;
}

/** An 18 x 18 picture at scale 2: a black disc in a white rim, hot spot in the middle. */
export const dotPng =
  "iVBORw0KGgoAAAANSUhEUgAAABIAAAASCAYAAABWzo5XAAAAgUlEQVR42tWT0QnAIAxEHcERHMkR3MjRMkpHuHpQUwla/EgpPTiQJDwSoyH8QgBSc20W3JIrlnYhpfnAWsyVHciuytM42omIIOcMpmieGTOdpRmojpAYo0K6GTOwOgNpxdiJNXPjAmYg1QrSbWrfA7mN5nbZPut3e5CuX8T1036uE/8IBFt9g+RHAAAAAElFTkSuQmCC";
