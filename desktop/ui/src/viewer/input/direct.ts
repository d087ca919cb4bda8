// Direct mode: the local mouse (or finger) is the remote pointer at the same place in the picture.
import type { Modifiers } from "../messages";
import { MoveCoalescer, buttonName, moveEventType, toPicture, wheelFactor, type Send } from "./coords";

export interface DirectInputOptions {
  enabled: () => boolean;
  send: Send;
  onHover?: (inside: boolean) => void;
  ignoreTouch?: boolean;
}

const modifiersOf = (e: KeyboardEvent): Modifiers => ({ shift: e.shiftKey, ctrl: e.ctrlKey, alt: e.altKey, meta: e.metaKey });
const noModifiers: Modifiers = { shift: false, ctrl: false, alt: false, meta: false };

export function attachDirectInput(video: HTMLVideoElement, o: DirectInputOptions): () => void {
  const coalescer = new MoveCoalescer(o.send, o.enabled);
  // Everything but a move goes out after the waiting move.
  const send: Send = (e) => {
    coalescer.flush();
    o.send(e);
  };
  const held = new Map<string, true>();
  let hovering = false;
  const previousTabIndex = video.getAttribute("tabindex");
  const previousOutline = video.style.outline;
  video.tabIndex = 0;
  video.style.outline = "none";

  const hover = (inside: boolean) => {
    if (inside === hovering) return;
    hovering = inside;
    o.onHover?.(inside);
  };
  const skip = (e: PointerEvent) => o.ignoreTouch === true && e.pointerType === "touch";

  const onMove = (e: Event) => {
    const p = e as PointerEvent;
    if (skip(p)) return;
    const at = toPicture(video, p.clientX, p.clientY);
    hover(at.on);
    if (at.on && o.enabled()) coalescer.move(at.x, at.y);
  };
  const onDown = (e: Event) => {
    const p = e as PointerEvent;
    if (skip(p)) return;
    video.focus({ preventScroll: true });
    const at = toPicture(video, p.clientX, p.clientY);
    if (!at.on || !o.enabled()) return;
    p.preventDefault();
    try {
      video.setPointerCapture(p.pointerId);
    } catch {
      // Capture is a nicety.
    }
    send({ type: "MouseDown", payload: { button: buttonName(p.button), x: at.x, y: at.y, display_id: 0 } });
  };
  const onUp = (e: Event) => {
    const p = e as PointerEvent;
    if (skip(p) || !o.enabled()) return;
    try {
      video.releasePointerCapture(p.pointerId);
    } catch {
      // Not captured.
    }
    const at = toPicture(video, p.clientX, p.clientY);
    send({ type: "MouseUp", payload: { button: buttonName(p.button), x: at.x, y: at.y, display_id: 0 } });
  };
  const onLeave = () => hover(false);
  const onContext = (e: Event) => e.preventDefault();
  const onWheel = (e: Event) => {
    const w = e as WheelEvent;
    const at = toPicture(video, w.clientX, w.clientY);
    if (!at.on || !o.enabled()) return;
    w.preventDefault();
    const f = wheelFactor(w.deltaMode);
    send({ type: "MouseWheel", payload: { delta_x: w.deltaX * f, delta_y: w.deltaY * f } });
  };
  const onKey = (e: Event) => {
    const k = e as KeyboardEvent;
    if (!o.enabled()) return;
    k.preventDefault();
    k.stopPropagation();
    if (k.type === "keydown") held.set(k.code, true);
    else held.delete(k.code);
    send({ type: k.type === "keydown" ? "KeyDown" : "KeyUp", payload: { key: k.key, code: k.code, modifiers: modifiersOf(k) } });
  };
  const releaseHeld = () => {
    for (const code of held.keys()) send({ type: "KeyUp", payload: { key: "", code, modifiers: { ...noModifiers } } });
    held.clear();
  };

  const moveEvent = moveEventType(video);
  const listeners: Array<[EventTarget, string, (e: Event) => void, AddEventListenerOptions?]> = [
    [video, moveEvent, onMove],
    [video, "pointerdown", onDown],
    [video, "pointerup", onUp],
    [video, "pointerleave", onLeave],
    [video, "contextmenu", onContext],
    [video, "wheel", onWheel, { passive: false }],
    [video, "keydown", onKey],
    [video, "keyup", onKey],
    [video, "blur", releaseHeld],
    [window, "blur", releaseHeld],
  ];
  for (const [t, name, fn, opts] of listeners) t.addEventListener(name, fn, opts);
  return () => {
    for (const [t, name, fn, opts] of listeners) t.removeEventListener(name, fn, opts);
    releaseHeld();
    coalescer.flush();
    if (previousTabIndex === null) video.removeAttribute("tabindex");
    else video.setAttribute("tabindex", previousTabIndex);
    video.style.outline = previousOutline;
  };
}
