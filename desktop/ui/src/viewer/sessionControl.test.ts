import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetHarness, verified } from "./testing/sessionHarness";

beforeEach(() => {
  vi.useFakeTimers();
  resetHarness();
});
afterEach(() => vi.useRealTimers());

const perms = (keyboard_mouse: boolean) => ({ keyboard_mouse, clipboard: true, file_transfer: true, system_keys: false, tunneling: false });
const hello = { hostname: "desk", platform: "linux", displays: [{ id: 1 }], windows: [], active_display: 1, active_window: null, permissions: perms(true), stream_width: 1280, stream_height: 720 };

describe("after verification", () => {
  it("keeps the host's Hello, permissions and later changes", async () => {
    const { s, control, events } = await verified();
    expect(s.canControl).toBe(false);
    control.receive({ type: "Hello", payload: hello });
    expect(s.canControl).toBe(true);
    control.receive({ type: "SourceChanged", payload: { active_display: 2, stream_width: 1920 } });
    control.receive({ type: "WindowList", payload: { windows: [{ id: 7, title: "t" }] } });
    control.receive({ type: "DisplayList", payload: { displays: [{ id: 2 }] } });
    control.receive({ type: "PermissionUpdate", payload: { permissions: perms(false) } });
    control.receive({ type: "ClipboardText", payload: { text: "copied" } });
    control.receive("{not json");
    control.receive(new TextEncoder().encode(JSON.stringify({ type: "Stats", payload: { fps: 30 } })).buffer);
    expect(s.hello).toMatchObject({ active_display: 2, stream_width: 1920, stream_height: 720, windows: [{ id: 7, title: "t" }], displays: [{ id: 2 }] });
    expect(s.canControl).toBe(false);
    expect(s.hostStats).toEqual({ fps: 30 });
    expect(events.map((e) => e[0]).filter((n) => ["hello", "permissions", "source", "clipboard"].includes(n))).toEqual([
      "hello", "permissions", "source", "permissions", "clipboard",
    ]);
  });

  it("declares capabilities after Hello, once per record", async () => {
    const { s, control } = await verified();
    s.showPointer();
    expect(control.types()).not.toContain("ViewerCapabilities");
    control.receive({ type: "Hello", payload: hello });
    s.showPointer();
    s.showLossless();
    control.receive({ type: "Hello", payload: hello });
    const caps = control.messages().filter((m) => m.type === "ViewerCapabilities").map((m) => m.payload);
    expect(caps).toEqual([{ cursor: true }, { cursor: true, lossless: true }, { cursor: true, lossless: true }]);
  });

  it("feeds tile records to the receiver only when lossless was asked for", async () => {
    const { s, pc } = await verified();
    pc.channel("tiles").receive(new ArrayBuffer(40));
    expect(s.tiles.bytesReceived).toBe(0);
    s.showLossless();
    const tiles = pc.channel("tiles");
    const sync = pc.channel("tiles-sync");
    expect(tiles.binaryType).toBe("arraybuffer");
    tiles.receive(new ArrayBuffer(100));
    sync.receive(new ArrayBuffer(21));
    expect(s.tiles.bytesReceived).toBe(121);
    const op = vi.fn();
    s.tiles.on("op", op);
    op.mockClear();
    tiles.close();
    expect(op).toHaveBeenCalledWith({ kind: "reset", width: 0, height: 0 });
    expect(s.tiles.bytesReceived).toBe(0);
  });

  it("cleans the host's resolution status", async () => {
    const { s, control } = await verified();
    const cases: Array<[unknown, unknown]> = [
      [{ supported: true, active: false, scale: 2 }, { supported: true, active: false }],
      [{ supported: true, active: true, scale: 4, reason: "" }, { supported: true, active: true }],
      [{ supported: false, active: true, scale: 2, reason: "x".repeat(300) }, { supported: false, active: false, reason: "x".repeat(200) }],
      [{ supported: true, active: true, scale: 3 }, { supported: true, active: true, scale: 3 }],
    ];
    for (const [payload, record] of cases) {
      control.receive({ type: "ResolutionStatus", payload });
      expect(s.resolution).toEqual(record);
    }
    control.receive({ type: "ResolutionStatus", payload: { supported: "yes", active: true } });
    expect(s.resolution).toEqual({ supported: true, active: true, scale: 3 });
  });

  it("asks for a viewer resolution only when it changes, and stops adapting only after adapting", async () => {
    const { s, control } = await verified();
    expect(s.setViewerResolution(1000, 700, 1, true)).toBe(false);
    control.receive({ type: "ResolutionStatus", payload: { supported: true, active: false } });
    expect(s.setViewerResolution(1000, 700, 1, false)).toBe(false);
    expect(s.setViewerResolution(1000.7, 700.2, 1.23456, true)).toBe(true);
    expect(s.setViewerResolution(1000.2, 700.9, 1.2345, true)).toBe(false);
    expect(s.setViewerResolution(1000, 700, 1.23456, false)).toBe(true);
    const sent = control.messages().filter((m) => m.type === "ViewerResolution").map((m) => m.payload);
    expect(sent).toEqual([
      { width: 1000, height: 700, dpr: 1.235, adapt: true },
      { width: 1000, height: 700, dpr: 1.235, adapt: false },
    ]);
  });

  it("writes the viewer's control messages", async () => {
    const { s, control } = await verified();
    s.selectDisplay(2);
    s.selectWindow(9);
    s.refreshWindows();
    s.requestKeyframe();
    s.setQuality("speed");
    s.setQuality("quality", true);
    expect(control.messages().slice(2)).toEqual([
      { type: "SelectDisplay", payload: { display_id: 2 } },
      { type: "SelectWindow", payload: { window_id: 9 } },
      { type: "RefreshWindows", payload: null },
      { type: "RequestKeyframe", payload: null },
      { type: "QualityChange", payload: { preset: { preset: "speed" } } },
      { type: "QualityChange", payload: { preset: { preset: "quality" }, adaptive: true } },
    ]);
  });

  it("sends input, tells the pointer tracker of local moves, and takes the host's cursor", async () => {
    const { s, control, input, events } = await verified();
    control.receive({ type: "CursorState", payload: { visible: true, embedded: false, x: 0.5, y: 2, moved_by_host: true } });
    expect(s.pointer).toMatchObject({ known: true, visible: true, x: 0.5, y: 1, movedByHost: true });
    s.sendInput({ type: "MouseMove", payload: { x: 0.25, y: 0.5, display_id: 1 } });
    s.sendSpecialKey("ctrl+alt+del");
    s.pasteText("");
    s.pasteText("hi");
    expect(input.messages()).toEqual([
      { type: "MouseMove", payload: { x: 0.25, y: 0.5, display_id: 1 } },
      { type: "SpecialKey", payload: { combo: "ctrl+alt+del" } },
      { type: "ClipboardPaste", payload: { text: "hi" } },
    ]);
    expect(s.pointer).toMatchObject({ x: 0.25, y: 0.5, movedByHost: false });
    expect(events.filter((e) => e[0] === "pointer")).toHaveLength(2);
  });
});

describe("statistics", () => {
  const video = (bytes: number, frames: number, pli: number) => ({
    id: "in", type: "inbound-rtp", kind: "video", bytesReceived: bytes, framesDecoded: frames, packetsReceived: frames, packetsLost: 0, pliCount: pli, frameWidth: 1280, frameHeight: 720,
  });

  it("polls once a second, one getStats at a time, and asks for a keyframe once per PLI rise", async () => {
    const { s, pc, control, events } = await verified();
    control.receive({ type: "Stats", payload: { fps: 30, bitrate_kbps: 2000, rate_reason: "loss" } });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(pc.statsCalls).toHaveLength(1);
    // The answer is slow: the next ticks are skipped rather than stacked.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(pc.statsCalls).toHaveLength(1);
    pc.answerStats([video(250_000, 60, 2)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.stats).toMatchObject({ width: 1280, hostFps: 30, hostBitrateKbps: 2000, hostRateReason: "loss", bitrateKbps: 667, fps: 20 });
    await vi.advanceTimersByTimeAsync(1_000);
    pc.answerStats([video(375_000, 90, 3)]);
    await vi.advanceTimersByTimeAsync(1_000);
    pc.answerStats([video(500_000, 120, 3)]);
    await vi.advanceTimersByTimeAsync(0);
    const keyframes = control.types().filter((t) => t === "RequestKeyframe");
    expect(keyframes).toHaveLength(2);
    expect(events.filter((e) => e[0] === "stats")).toHaveLength(3);
    expect(s.stats.bitrateKbps).toBe(1000);
  });

  it("skips a tick whose getStats fails", async () => {
    const { s, pc } = await verified();
    await vi.advanceTimersByTimeAsync(1_000);
    pc.statsCalls[0].reject(new Error("gone"));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(pc.statsCalls).toHaveLength(2);
    expect(s.stats.width).toBe(0);
  });
});
