// Trackpad mode for touch screens: a finger drags the remote pointer like a laptop's touchpad,
// taps click, two fingers scroll or right-click, and a pinch zooms the picture.
import type { PointerState } from "../pointer";
import { MoveCoalescer, type Send } from "./coords";
import { pictureRect } from "../render/playback";

export const trackpad = {
  tapMs: 250,
  moveThreshold: 8,
  doubleTapMs: 300,
  longPressMs: 550,
  sensitivity: 1.15,
  pinchStart: 15,
  scrollStart: 12,
} as const;

export type PinchPhase = "start" | "move" | "end";

export interface TrackpadInputOptions {
  enabled: () => boolean;
  send: Send;
  onCursor: (x: number, y: number) => void;
  hostMoves: (listener: (state: PointerState) => void) => () => void;
  onPinch: (ratio: number, clientX: number, clientY: number, phase: PinchPhase) => void;
  initial?: { x: number; y: number };
  sensitivity?: number;
}

interface Finger {
  x: number;
  y: number;
  startX: number;
  startY: number;
  start: number;
  moved: boolean;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function attachTrackpadInput(video: HTMLVideoElement, o: TrackpadInputOptions): () => void {
  const coalescer = new MoveCoalescer(o.send, o.enabled);
  const send: Send = (e) => {
    coalescer.flush();
    o.send(e);
  };
  const sensitivity = o.sensitivity ?? trackpad.sensitivity;
  const fingers = new Map<number, Finger>();
  let px = o.initial?.x ?? 0.5;
  let py = o.initial?.y ?? 0.5;
  let lastTap = 0;
  let dragging = false;
  let longPress: ReturnType<typeof setTimeout> | null = null;
  let twoFingers = false;
  let secondAt = 0;
  let used = false;
  let gesture: "undecided" | "pinch" | "scroll" = "undecided";
  let startDistance = 0;
  let startMid = { x: 0, y: 0 };
  let remainder = { x: 0, y: 0 };
  const previousTouchAction = video.style.touchAction;
  video.style.touchAction = "none";

  const report = () => o.onCursor(px, py);
  const at = () => ({ x: px, y: py, display_id: 0 });
  const click = (button: "left" | "right") => {
    send({ type: "MouseDown", payload: { button, ...at() } });
    send({ type: "MouseUp", payload: { button, ...at() } });
  };
  const stopLongPress = () => {
    if (longPress !== null) clearTimeout(longPress);
    longPress = null;
  };
  const endDrag = () => {
    if (!dragging) return;
    dragging = false;
    if (o.enabled()) send({ type: "MouseUp", payload: { button: "left", ...at() } });
  };
  const pair = () => {
    const [a, b] = [...fingers.values()];
    return { distance: Math.hypot(a.x - b.x, a.y - b.y), mid: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 } };
  };
  const touch = (e: Event): PointerEvent | null => {
    const p = e as PointerEvent;
    return p.pointerType === "touch" ? p : null;
  };

  const onDown = (e: Event) => {
    const p = touch(e);
    if (!p) return;
    video.focus({ preventScroll: true });
    p.preventDefault();
    try {
      video.setPointerCapture(p.pointerId);
    } catch {
      // Capture is a nicety.
    }
    const now = Date.now();
    fingers.set(p.pointerId, { x: p.clientX, y: p.clientY, startX: p.clientX, startY: p.clientY, start: now, moved: false });
    if (fingers.size === 1) {
      twoFingers = false;
      if (!o.enabled()) return;
      if (now - lastTap < trackpad.doubleTapMs) {
        dragging = true;
        send({ type: "MouseDown", payload: { button: "left", ...at() } });
        return;
      }
      const id = p.pointerId;
      longPress = setTimeout(() => {
        longPress = null;
        const f = fingers.get(id);
        if (fingers.size !== 1 || !f || f.moved || !o.enabled()) return;
        click("right");
        lastTap = 0;
        f.moved = true;
      }, trackpad.longPressMs);
    } else if (fingers.size === 2) {
      stopLongPress();
      endDrag();
      twoFingers = true;
      secondAt = now;
      gesture = "undecided";
      used = false;
      const { distance, mid } = pair();
      startDistance = distance;
      startMid = mid;
      remainder = { x: 0, y: 0 };
    }
  };

  const onMove = (e: Event) => {
    const p = touch(e);
    const f = p && fingers.get(p.pointerId);
    if (!p || !f) return;
    p.preventDefault();
    const dx = p.clientX - f.x;
    const dy = p.clientY - f.y;
    f.x = p.clientX;
    f.y = p.clientY;
    if (Math.hypot(f.x - f.startX, f.y - f.startY) > trackpad.moveThreshold) {
      f.moved = true;
      stopLongPress();
    }
    if (fingers.size === 1) {
      const r = pictureRect(video);
      if (!o.enabled() || !(r.width > 0 && r.height > 0)) return;
      const gain = sensitivity * (1 + Math.min(Math.hypot(dx, dy) / 40, 1.5));
      px = clamp01(px + (dx * gain) / r.width);
      py = clamp01(py + (dy * gain) / r.height);
      report();
      coalescer.move(px, py);
      return;
    }
    if (fingers.size !== 2) return;
    const { distance, mid } = pair();
    if (gesture === "undecided") {
      const change = startDistance === 0 ? 0 : Math.abs(distance - startDistance);
      const travel = Math.hypot(mid.x - startMid.x, mid.y - startMid.y);
      if (change > trackpad.pinchStart && change >= travel) {
        gesture = "pinch";
        o.onPinch(1, mid.x, mid.y, "start");
      } else if (travel > trackpad.scrollStart && travel > change) gesture = "scroll";
      else return;
      used = true;
    }
    if (gesture === "pinch") o.onPinch(startDistance > 0 ? distance / startDistance : 1, mid.x, mid.y, "move");
    else if (o.enabled()) {
      remainder = { x: remainder.x - dx / 2, y: remainder.y - dy / 2 };
      if (Math.abs(remainder.x) >= 1 || Math.abs(remainder.y) >= 1) {
        const wx = Math.trunc(remainder.x);
        const wy = Math.trunc(remainder.y);
        remainder = { x: remainder.x - wx, y: remainder.y - wy };
        send({ type: "MouseWheel", payload: { delta_x: wx, delta_y: wy } });
      }
    }
  };

  const onUp = (e: Event) => {
    const p = touch(e);
    const f = p && fingers.get(p.pointerId);
    if (!p || !f) return;
    p.preventDefault();
    try {
      video.releasePointerCapture(p.pointerId);
    } catch {
      // Not captured.
    }
    const before = fingers.size;
    fingers.delete(p.pointerId);
    stopLongPress();
    const now = Date.now();
    if (gesture === "pinch" && fingers.size < 2) {
      o.onPinch(1, p.clientX, p.clientY, "end");
      gesture = "undecided";
      return;
    }
    if (before >= 2) {
      if (!used && now - secondAt < trackpad.tapMs && o.enabled()) {
        click("right");
        used = true;
      }
      return;
    }
    if (fingers.size > 0) return;
    if (dragging) {
      endDrag();
      return;
    }
    if (!twoFingers && !f.moved && now - f.start < trackpad.tapMs && e.type !== "pointercancel") {
      if (o.enabled()) {
        send({ type: "MouseMove", payload: at() });
        click("left");
      }
      lastTap = now;
    }
  };

  const onContext = (e: Event) => e.preventDefault();
  const offHost = o.hostMoves((state) => {
    if (!state.visible || state.embedded || state.x === undefined || state.y === undefined) return;
    if (!state.movedByHost || fingers.size > 0 || dragging) return;
    px = state.x;
    py = state.y;
    report();
  });
  const listeners: Array<[string, (e: Event) => void]> = [
    ["pointerdown", onDown],
    ["pointermove", onMove],
    ["pointerup", onUp],
    ["pointercancel", onUp],
    ["contextmenu", onContext],
  ];
  for (const [name, fn] of listeners) video.addEventListener(name, fn);
  report();
  return () => {
    for (const [name, fn] of listeners) video.removeEventListener(name, fn);
    offHost();
    stopLongPress();
    endDrag();
    coalescer.flush();
    video.style.touchAction = previousTouchAction;
  };
}
