import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InputEvent } from "../messages";
import { attachDirectInput } from "./direct";
import { attachKeyboardField, specialKeyLists, typeClipboard } from "./keys";
import { attachTrackpadInput } from "./trackpad";
import { PinchZoom } from "./zoom";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function picture() {
  const video = document.createElement("video");
  document.body.append(video);
  video.getBoundingClientRect = () => ({ left: 100, top: 100, width: 200, height: 100, right: 300, bottom: 200, x: 100, y: 100 }) as DOMRect;
  return video;
}

// The test DOM's WheelEvent carries no client position; a browser's does.
const wheel = (clientX: number, clientY: number, init: WheelEventInit) =>
  Object.defineProperties(new WheelEvent("wheel", { cancelable: true, ...init }), { clientX: { value: clientX }, clientY: { value: clientY } });

const ptr = (type: string, x: number, y: number, extra: PointerEventInit = {}) =>
  new PointerEvent(type, { clientX: x, clientY: y, bubbles: true, cancelable: true, pointerType: "mouse", pointerId: 1, ...extra });

function direct(enabled = () => true) {
  const video = picture();
  const sent: InputEvent[] = [];
  const hover = vi.fn();
  const detach = attachDirectInput(video, { enabled, send: (e) => sent.push(e), onHover: hover });
  const types = () => sent.map((e) => e.type);
  return { video, sent, hover, detach, types };
}

describe("direct input", () => {
  it("maps points with a 2 % margin, clamped; releases go out anywhere", () => {
    const { video, sent, hover } = direct();
    const cases: Array<[number, number, { x: number; y: number } | null]> = [
      [200, 150, { x: 0.5, y: 0.5 }],
      [98, 150, { x: 0, y: 0.5 }], // 1 % outside
      [94, 150, null], // 3 % outside
      [300, 201, { x: 1, y: 1 }],
    ];
    for (const [x, y, want] of cases) {
      sent.length = 0;
      vi.advanceTimersByTime(20);
      video.dispatchEvent(ptr("pointermove", x, y));
      expect(sent.map((e) => e.payload), `${x},${y}`).toEqual(want ? [{ ...want, display_id: 0 }] : []);
    }
    expect(hover.mock.calls.map((c) => c[0])).toEqual([true, false, true]);
    sent.length = 0;
    video.dispatchEvent(ptr("pointerdown", 10, 10, { button: 2 }));
    video.dispatchEvent(ptr("pointerup", 10, 10, { button: 2 }));
    expect(sent).toEqual([{ type: "MouseUp", payload: { button: "right", x: 0, y: 0, display_id: 0 } }]);
  });

  it("coalesces moves to one per 8 ms and sends the waiting one before a click", () => {
    const { video, sent, types } = direct();
    for (let i = 0; i < 10; i++) video.dispatchEvent(ptr("pointermove", 110 + i, 150));
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(8);
    expect(sent.map((e) => (e.payload as { x: number }).x)).toEqual([0.05, 0.095]);
    sent.length = 0;
    vi.advanceTimersByTime(20);
    video.dispatchEvent(ptr("pointermove", 200, 150));
    video.dispatchEvent(ptr("pointermove", 250, 150));
    video.dispatchEvent(ptr("pointerdown", 250, 150, { button: 1 }));
    expect(types()).toEqual(["MouseMove", "MouseMove", "MouseDown"]);
    expect(sent[2].payload).toEqual({ button: "middle", x: 0.75, y: 0.5, display_id: 0 });
  });

  it("scales wheel deltas by their unit", () => {
    const { video, sent } = direct();
    const cases: Array<[number, number, number]> = [[0, -120, -120], [1, 3, 48], [2, 1, 400]];
    for (const [deltaMode, deltaY, want] of cases) {
      video.dispatchEvent(wheel(150, 150, { deltaMode, deltaY, deltaX: 0 }));
      expect(sent.at(-1)).toEqual({ type: "MouseWheel", payload: { delta_x: 0, delta_y: want } });
    }
    video.dispatchEvent(wheel(10, 10, { deltaY: 5 }));
    expect(sent).toHaveLength(3);
  });

  it("sends keys and releases held ones with an empty key on blur and detach", () => {
    const { video, sent, detach } = direct();
    const key = (type: string, key: string, code: string, init: KeyboardEventInit = {}) =>
      video.dispatchEvent(new KeyboardEvent(type, { key, code, bubbles: true, cancelable: true, ...init }));
    key("keydown", "a", "KeyA", { ctrlKey: true });
    key("keydown", "a", "KeyA", { ctrlKey: true, repeat: true });
    key("keydown", "Shift", "ShiftLeft", { shiftKey: true });
    key("keyup", "a", "KeyA");
    expect(sent.map((e) => e.type)).toEqual(["KeyDown", "KeyDown", "KeyDown", "KeyUp"]);
    expect(sent[0].payload).toEqual({ key: "a", code: "KeyA", modifiers: { shift: false, ctrl: true, alt: false, meta: false } });
    sent.length = 0;
    window.dispatchEvent(new Event("blur"));
    expect(sent).toEqual([{ type: "KeyUp", payload: { key: "", code: "ShiftLeft", modifiers: { shift: false, ctrl: false, alt: false, meta: false } } }]);
    key("keydown", "b", "KeyB");
    sent.length = 0;
    detach();
    expect(sent.map((e) => e.payload)).toEqual([{ key: "", code: "KeyB", modifiers: { shift: false, ctrl: false, alt: false, meta: false } }]);
  });

  it("sends nothing while input is not enabled", () => {
    const { video, sent } = direct(() => false);
    video.dispatchEvent(ptr("pointermove", 150, 150));
    video.dispatchEvent(ptr("pointerdown", 150, 150));
    video.dispatchEvent(ptr("pointerup", 150, 150));
    video.dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA" }));
    video.dispatchEvent(wheel(150, 150, { deltaY: 5 }));
    expect(sent).toEqual([]);
  });
});

describe("trackpad input", () => {
  function pad() {
    const video = picture();
    const sent: InputEvent[] = [];
    const pinch = vi.fn();
    const cursor = vi.fn();
    const detach = attachTrackpadInput(video, {
      enabled: () => true, send: (e) => sent.push(e), onCursor: cursor, hostMoves: () => () => {}, onPinch: pinch,
    });
    const t = (type: string, id: number, x: number, y: number) => video.dispatchEvent(ptr(type, x, y, { pointerType: "touch", pointerId: id }));
    const buttons = () => sent.filter((e) => e.type === "MouseDown" || e.type === "MouseUp").map((e) => `${e.type === "MouseDown" ? "down" : "up"} ${(e.payload as { button: string }).button}`);
    return { video, sent, pinch, cursor, detach, t, buttons };
  }

  it("taps click, a second tap within 300 ms drags, a still finger right-clicks once", () => {
    const p = pad();
    p.t("pointerdown", 1, 150, 150);
    vi.advanceTimersByTime(100);
    p.t("pointerup", 1, 150, 150);
    expect(p.sent.map((e) => e.type)).toEqual(["MouseMove", "MouseDown", "MouseUp"]);
    expect(p.sent[1].payload).toMatchObject({ button: "left", x: 0.5, y: 0.5 });
    vi.advanceTimersByTime(100);
    p.t("pointerdown", 1, 150, 150);
    p.t("pointermove", 1, 170, 150);
    p.t("pointerup", 1, 170, 150);
    expect(p.buttons()).toEqual(["down left", "up left", "down left", "up left"]);
    p.sent.length = 0;
    vi.advanceTimersByTime(1_000);
    p.t("pointerdown", 1, 150, 150);
    vi.advanceTimersByTime(550);
    p.t("pointerup", 1, 150, 150);
    expect(p.buttons()).toEqual(["down right", "up right"]);
  });

  it("moves the pointer with sensitivity and acceleration", () => {
    const p = pad();
    p.t("pointerdown", 1, 150, 150);
    p.t("pointermove", 1, 170, 150);
    // 20 px x 1.15 x (1 + 0.5) over a 200 px wide picture.
    expect(p.cursor).toHaveBeenLastCalledWith(0.5 + (20 * 1.15 * 1.5) / 200, 0.5);
  });

  it("two fingers tap to right-click and scroll by their mean movement, carrying fractions", () => {
    const p = pad();
    p.t("pointerdown", 1, 150, 150);
    p.t("pointerdown", 2, 170, 150);
    vi.advanceTimersByTime(100);
    p.t("pointerup", 1, 150, 150);
    p.t("pointerup", 2, 170, 150);
    expect(p.buttons()).toEqual(["down right", "up right"]);
    p.sent.length = 0;
    p.t("pointerdown", 1, 150, 150);
    p.t("pointerdown", 2, 170, 150);
    for (let i = 1; i <= 8; i++) {
      p.t("pointermove", 1, 150, 150 + i * 3);
      p.t("pointermove", 2, 170, 150 + i * 3);
    }
    const steps = p.sent.filter((e) => e.type === "MouseWheel").map((e) => (e.payload as { delta_y: number }).delta_y);
    expect(steps.every((d) => Number.isInteger(d) && d < 0)).toBe(true);
    // Both fingers moved 24 px; the midpoint's first 12 px (before the deciding move) only
    // decided the gesture, the rest scrolled against it.
    expect(steps.reduce((a, b) => a + b, 0)).toBe(-12);
    p.t("pointerup", 1, 150, 174);
    p.t("pointerup", 2, 170, 174);
    expect(p.buttons()).toEqual([]);
  });

  it("reports a pinch and ends it when a finger lifts", () => {
    const p = pad();
    p.t("pointerdown", 1, 100, 150);
    p.t("pointerdown", 2, 200, 150);
    p.t("pointermove", 1, 80, 150);
    p.t("pointermove", 2, 220, 150);
    p.t("pointerup", 2, 220, 150);
    expect(p.pinch.mock.calls).toEqual([
      [1, 140, 150, "start"], [1.2, 140, 150, "move"], [1.4, 150, 150, "move"], [1, 220, 150, "end"],
    ]);
  });

  it("ends a drag when detached", () => {
    const p = pad();
    p.t("pointerdown", 1, 150, 150);
    p.t("pointerup", 1, 150, 150);
    p.t("pointerdown", 1, 150, 150);
    p.sent.length = 0;
    p.detach();
    expect(p.buttons()).toEqual(["up left"]);
    expect(p.video.style.touchAction).toBe("");
  });
});

describe("pinch zoom", () => {
  it("stays within 1 to 4 and resets the offsets at 1", () => {
    const z = new PinchZoom();
    const centre = { x: 500, y: 400 };
    z.pinch(1, 600, 400, "start", centre);
    expect(z.pinch(2, 600, 400, "move", centre)).toEqual({ scale: 2, x: -100, y: 0 });
    expect(z.pinch(9, 600, 400, "move", centre).scale).toBe(4);
    z.pinch(1, 600, 400, "end", centre);
    z.pinch(1, 600, 400, "start", centre);
    expect(z.pinch(0.1, 600, 400, "move", centre)).toEqual({ scale: 1, x: 0, y: 0 });
  });

  it("pans a zoomed view to keep the pointer 48 px inside", () => {
    const z = new PinchZoom({ scale: 2, x: 0, y: 0 });
    expect(z.keepInside({ x: 990, y: 10 }, { left: 0, top: 0, width: 1000, height: 800 })).toEqual({ scale: 2, x: -38, y: 38 });
    expect(new PinchZoom().keepInside({ x: 0, y: 0 }, { left: 0, top: 0, width: 10, height: 10 })).toEqual({ scale: 1, x: 0, y: 0 });
  });
});

describe("keys and the clipboard", () => {
  it("lists the special keys by the host's platform", () => {
    const names = (p: string) => specialKeyLists(p).map((l) => l.name);
    expect([names("windows"), names("Win32"), names("macos"), names("linux"), names("")]).toEqual([
      ["windows"], ["windows"], ["mac"], ["windows", "mac"], ["windows", "mac"],
    ]);
    expect(specialKeyLists("linux")[0].keys[0]).toEqual({ combo: "ctrl+alt+del", label: "Ctrl + Alt + Delete", hint: "SAS" });
  });

  it("sends the keyboard field's named keys and typed characters", () => {
    const field = document.createElement("input");
    const sent: InputEvent[] = [];
    attachKeyboardField(field, { active: () => true, send: (e) => sent.push(e) });
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", shiftKey: true, cancelable: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA" }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Process", code: "" }));
    field.value = "é😀";
    field.dispatchEvent(new Event("input"));
    expect(field.value).toBe("");
    expect(sent.map((e) => `${e.type} ${(e.payload as { key: string }).key}`)).toEqual([
      "KeyDown Enter", "KeyUp Enter", "KeyDown é", "KeyUp é", "KeyDown 😀", "KeyUp 😀",
    ]);
    expect(sent[0].payload).toMatchObject({ modifiers: { shift: true } });
    expect(sent[2].payload).toMatchObject({ code: "", modifiers: { shift: false, ctrl: false, alt: false, meta: false } });
  });

  it("types the clipboard, counting code points, and refuses what the host would not type", async () => {
    const cases: Array<[() => Promise<string>, string | null, number]> = [
      [async () => "héllo 😀", "Typed 7 characters on the remote machine", 1],
      [async () => "", null, 0],
      [async () => { throw new Error("denied"); }, "Clipboard access was denied by the browser", 0],
      [async () => "x".repeat(100_000), "Typed 100000 characters on the remote machine", 1],
      [async () => "x".repeat(100_001), "The clipboard holds more than 100,000 characters; nothing was typed", 0],
    ];
    for (const [read, status, pastes] of cases) {
      const paste = vi.fn();
      expect(await typeClipboard(read, paste)).toBe(status);
      expect(paste).toHaveBeenCalledTimes(pastes);
    }
  });
});
