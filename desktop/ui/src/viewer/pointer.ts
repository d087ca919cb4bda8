// The host's pointer as its cursor messages report it, and this viewer's own moves over it.
import type { ControlMessage } from "./messages";
import { payloadOf } from "./messages";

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

export const cursorKeywords = new Set([
  "default", "none", "text", "pointer", "ew-resize", "ns-resize", "nwse-resize", "nesw-resize",
  "move", "wait", "progress", "not-allowed", "crosshair", "help", "cell", "grab", "grabbing",
  "col-resize", "row-resize", "zoom-in", "zoom-out", "context-menu", "alias", "copy", "no-drop",
  "all-scroll", "vertical-text",
]);

export const fallbackShape: CursorShapeEntry = Object.freeze({
  id: -1, keyword: "default", width: 0, height: 0, hotX: 0, hotY: 0, css: "default",
});

const base64Text = /^[A-Za-z0-9+/]*={0,2}$/;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function freshState(): PointerState {
  return { known: false, embedded: false, visible: true, shape: null, movedByHost: false, hiddenWhileMoving: false };
}

function shapeEntry(p: Record<string, unknown>): CursorShapeEntry {
  const id = finite(p.id) ? p.id : -1;
  const keyword = typeof p.keyword === "string" && cursorKeywords.has(p.keyword) ? p.keyword : "default";
  const image = p.image as Record<string, unknown> | undefined;
  if (image && typeof image.png === "string" && base64Text.test(image.png)) {
    const scale = finite(image.scale) ? clamp(image.scale, 1, 4) : 1;
    const num = (v: unknown) => (finite(v) ? v : 0);
    const url = `data:image/png;base64,${image.png}`;
    return {
      id, keyword, url,
      width: num(image.width) / scale, height: num(image.height) / scale,
      hotX: num(image.hot_x) / scale, hotY: num(image.hot_y) / scale,
      css: `url("${url}") ${Math.round(num(image.hot_x))} ${Math.round(num(image.hot_y))}, ${keyword}`,
    };
  }
  return { id, keyword, width: 0, height: 0, hotX: 0, hotY: 0, css: keyword };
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
