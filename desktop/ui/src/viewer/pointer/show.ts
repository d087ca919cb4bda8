// What the picture shows of the host's pointer, and the dot notices for the native log.
import type { CursorShapeEntry, PointerState } from "./tracker";

export interface PointerControl {
  /** This viewer controls the host's input. */
  controls: boolean;
  /** Direct mode (the mouse); false for the trackpad mode. */
  direct: boolean;
  /** The local pointer is over the picture. */
  over: boolean;
}

/** The CSS cursor over the video element. */
export function cursorOverPicture(state: PointerState, control: PointerControl, dot: CursorShapeEntry): string {
  if (!(control.controls && control.direct && control.over)) return "default";
  if (!state.known || state.embedded) return "none";
  if (state.visible) return state.shape?.css ?? "default";
  if (state.hiddenWhileMoving) return dot.css;
  return "none";
}

/** Whether the host's pointer is drawn over the picture at its place. */
export function showsHostPointer(state: PointerState, control: Omit<PointerControl, "over">): boolean {
  if (!state.known || state.embedded || !state.visible || state.x === undefined || state.y === undefined) return false;
  const shape = state.shape;
  if (!shape || (shape.keyword === "none" && !shape.url)) return false;
  if (!control.controls) return true;
  return control.direct && state.movedByHost;
}

/** What the trackpad mode draws at the remote pointer: a shape, the plain arrow, or nothing. */
export function trackpadPointer(state: PointerState, dot: CursorShapeEntry): CursorShapeEntry | "arrow" | null {
  if (!state.known || state.embedded) return "arrow";
  if (state.visible) return state.shape ?? "arrow";
  if (state.hiddenWhileMoving) return dot;
  return null;
}

export class HiddenPointerNotice {
  private since: number | null = null;

  next(state: PointerState, now: number): string | null {
    if (state.hiddenWhileMoving && state.known) {
      if (this.since !== null) return null;
      this.since = now;
      return "the host kept its pointer hidden while it was moved here for 1 s; a dot shows instead";
    }
    if (this.since === null) return null;
    const seconds = ((now - this.since) / 1000).toFixed(1);
    this.since = null;
    const why = !state.known
      ? "the connection started over"
      : state.embedded
        ? "the pointer is in the picture"
        : state.visible
          ? "the host shows its pointer again"
          : "the pointer changed";
    return `the dot went after ${seconds} s: ${why}`;
  }
}
