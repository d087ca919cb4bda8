// Shared pieces of input capture: picture coordinates, the move coalescer, buttons and wheels.
import type { InputEvent, MouseButton } from "../messages";
import { pictureRect } from "../render/playback";

export type Send = (event: InputEvent) => void;

const margin = 0.02;
const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** The client point as fractions of the picture, and whether it lies on it (2 % margin). */
export function toPicture(video: HTMLVideoElement, clientX: number, clientY: number): { x: number; y: number; on: boolean } {
  const r = pictureRect(video);
  if (!(r.width > 0 && r.height > 0)) return { x: 0, y: 0, on: false };
  const fx = (clientX - r.left) / r.width;
  const fy = (clientY - r.top) / r.height;
  const on = fx >= -margin && fx <= 1 + margin && fy >= -margin && fy <= 1 + margin;
  return { x: clamp01(fx), y: clamp01(fy), on };
}

export function buttonName(button: number): MouseButton {
  return button === 2 ? "right" : button === 1 ? "middle" : "left";
}

/** The wheel delta in the units the host expects: lines x 16, pages x 400, pixels as they are. */
export function wheelFactor(deltaMode: number): number {
  return deltaMode === 1 ? 16 : deltaMode === 2 ? 400 : 1;
}

export const coalesceMs = 8;

/**
 * Sends moves at most every 8 ms; a move inside the window waits and replaces any waiting one.
 * `flush` sends the waiting move first, so that nothing overtakes it.
 */
export class MoveCoalescer {
  private last = -Infinity;
  private waiting: { x: number; y: number } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly send: Send, private readonly enabled: () => boolean) {}

  move(x: number, y: number): void {
    const now = Date.now();
    if (now - this.last >= coalesceMs && this.timer === null) {
      this.emit(x, y, now);
      return;
    }
    this.waiting = { x, y };
    this.timer ??= setTimeout(() => {
      this.timer = null;
      this.flush();
    }, Math.max(0, coalesceMs - (now - this.last)));
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const w = this.waiting;
    this.waiting = null;
    if (w) this.emit(w.x, w.y, Date.now());
  }

  private emit(x: number, y: number, now: number): void {
    this.last = now;
    if (this.enabled()) this.send({ type: "MouseMove", payload: { x, y, display_id: 0 } });
  }
}

/** The event type pointer moves are captured with: raw updates where the browser has them. */
export function moveEventType(element: Element): "pointerrawupdate" | "pointermove" {
  return "onpointerrawupdate" in element ? "pointerrawupdate" : "pointermove";
}
