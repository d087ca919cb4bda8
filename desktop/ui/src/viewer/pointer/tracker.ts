// The host's pointer as its cursor messages report it, and this viewer's own moves over it.
import type { ControlMessage } from "../messages";
import { payloadOf } from "../messages";
import { cursorCssValue, dotPng, isBase64Text, knownKeyword, type SupportTest } from "./cursor";

export interface CursorShapeEntry {
  id: number;
  keyword: string;
  url?: string;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
  css: string;
}

export interface PointerState {
  known: boolean;
  embedded: boolean;
  visible: boolean;
  shape: CursorShapeEntry | null;
  movedByHost: boolean;
  hiddenWhileMoving: boolean;
  x?: number;
  y?: number;
}

const maxShapes = 256;
const hiddenDotAfterMs = 1_000;

export const fallbackShape: CursorShapeEntry = Object.freeze({
  id: -1, keyword: "default", width: 0, height: 0, hotX: 0, hotY: 0, css: "default",
});

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function freshState(): PointerState {
  return { known: false, embedded: false, visible: true, shape: null, movedByHost: false, hiddenWhileMoving: false };
}

export function shapeEntry(p: Record<string, unknown>, supports?: SupportTest): CursorShapeEntry {
  const id = finite(p.id) ? p.id : -1;
  const keyword = knownKeyword(p.keyword);
  const image = p.image as Record<string, unknown> | undefined;
  if (image && typeof image === "object" && isBase64Text(image.png)) {
    const scale = finite(image.scale) ? clamp(image.scale, 1, 4) : 1;
    const num = (v: unknown) => (finite(v) ? v : 0);
    const css = cursorCssValue(
      keyword,
      { png: image.png, width: num(image.width), height: num(image.height), hotX: num(image.hot_x), hotY: num(image.hot_y), scale },
      supports,
    );
    return {
      id, keyword, url: `data:image/png;base64,${image.png}`,
      width: num(image.width) / scale, height: num(image.height) / scale,
      hotX: num(image.hot_x) / scale, hotY: num(image.hot_y) / scale,
      css,
    };
  }
  return { id, keyword, width: 0, height: 0, hotX: 0, hotY: 0, css: keyword };
}

/** The dot shown while the host keeps its pointer hidden as this viewer moves it. */
export function dotShape(supports?: SupportTest): CursorShapeEntry {
  return { ...shapeEntry({ id: -2, keyword: "default", image: { png: dotPng, width: 18, height: 18, hot_x: 9, hot_y: 9, scale: 2 } }, supports), id: -2 };
}

export class PointerTracker {
  private shapes = new Map<number, CursorShapeEntry>();
  private current = freshState();
  private hiddenMoveSince: number | null = null;

  get state(): PointerState {
    return { ...this.current };
  }

  /** True for the three cursor messages, after taking them in. */
  apply(message: ControlMessage): boolean {
    const p = payloadOf(message);
    switch (message.type) {
      case "CursorShape": {
        const entry = shapeEntry(p);
        this.shapes.delete(entry.id);
        this.shapes.set(entry.id, entry);
        while (this.shapes.size > maxShapes) this.shapes.delete(this.shapes.keys().next().value as number);
        this.current = { ...this.current, known: true, shape: entry };
        return true;
      }
      case "CursorRef": {
        const shape = (finite(p.id) && this.shapes.get(p.id)) || fallbackShape;
        this.current = { ...this.current, known: true, shape };
        return true;
      }
      case "CursorState": {
        const visible = p.visible === true;
        const embedded = p.embedded === true;
        const stillHidden = this.current.known && !this.current.visible && !visible;
        const next: PointerState = {
          ...this.current,
          known: true,
          visible,
          embedded,
          movedByHost: p.moved_by_host === true,
          hiddenWhileMoving: stillHidden ? this.current.hiddenWhileMoving : false,
        };
        if (finite(p.x) && finite(p.y)) {
          next.x = clamp(p.x, 0, 1);
          next.y = clamp(p.y, 0, 1);
        }
        if (!stillHidden) this.hiddenMoveSince = null;
        this.current = next;
        return true;
      }
      default:
        return false;
    }
  }

  /** This viewer moved or clicked at (x, y); true when a "pointer" event is due. */
  noteLocalMove(x: number, y: number, now: number): boolean {
    const before = this.current;
    const next: PointerState = { ...before, x, y, movedByHost: false };
    if (before.known && !before.visible && !before.embedded) {
      this.hiddenMoveSince ??= now;
      if (now - this.hiddenMoveSince >= hiddenDotAfterMs) next.hiddenWhileMoving = true;
    }
    this.current = next;
    return before.movedByHost || before.hiddenWhileMoving !== next.hiddenWhileMoving;
  }

  reset(): void {
    this.shapes.clear();
    this.current = freshState();
    this.hiddenMoveSince = null;
  }
}
