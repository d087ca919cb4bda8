// The session screen's bar in the page: folding, the displays menu, hiding in full screen, the
// menus' place, and the pause analysis and network lines fed from the video.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeSession, resetHarness } from "../testing/sessionHarness";
import { emptyStats } from "../stats";
import { menuLeft } from "./bar";
import { SessionScreen } from "./SessionScreen";

const t = (k: string) => k;
const displays = [
  { id: 1, name: "A", width: 1920, height: 1080, scale_factor: 1, is_primary: true },
  { id: 2, name: "B", width: 1280, height: 1024, scale_factor: 1, is_primary: false },
];

let visible = 1000;
const restore: Array<() => void> = [];
function stubGetter(proto: object, name: string, get: (this: HTMLElement) => number) {
  const before = Object.getOwnPropertyDescriptor(proto, name);
  Object.defineProperty(proto, name, { configurable: true, get });
  restore.push(() => (before ? Object.defineProperty(proto, name, before) : delete (proto as Record<string, unknown>)[name]));
}

beforeEach(() => {
  visible = 1000;
  vi.useFakeTimers();
  // The bar's content is 620 px wide with nothing folded; each folded group saves 40 px, down to 60.
  stubGetter(HTMLElement.prototype, "clientWidth", function () {
    return this.classList.contains("bar-content") ? visible : 0;
  });
  stubGetter(HTMLElement.prototype, "scrollWidth", function () {
    if (!this.classList.contains("bar-content")) return 0;
    const folded = (this.dataset.fold ?? "").split(" ").filter(Boolean).length;
    return Math.max(visible, 60, 620 - 40 * folded);
  });
});
afterEach(() => {
  cleanup();
  resetHarness();
  restore.splice(0).forEach((undo) => undo());
  vi.useRealTimers();
});

function greeted() {
  const s = makeSession();
  s.hello = { hostname: "box", platform: "linux", displays, active_display: 1, active_window: null };
  return s;
}

const resize = (width: number) =>
  act(() => {
    visible = width;
    window.dispatchEvent(new Event("resize"));
  });
const content = () => document.querySelector(".bar-content") as HTMLElement;

describe("the session bar", () => {
  it("folds group by group until it fits, unfolds when wider, and shuts the displays menu then", () => {
    render(<SessionScreen session={greeted()} remoteName="x" onDisconnect={() => {}} t={t} />);
    expect(content().dataset.fold).toBe("");
    resize(500.5);
    expect(content().dataset.fold).toBe("id platform save");
    resize(70);
    expect(content().dataset.fold).toBe("id platform save screens send pointer keys modes end bitrate rtt syskeys name displays");
    fireEvent.click(screen.getByTitle("Remote displays (2): choose the one to show"));
    expect(screen.getByText("Remote displays")).toBeTruthy();
    expect(screen.getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["Mon 1 A 1920×1080", "Mon 2 B 1280×1024"]);
    resize(1000);
    expect(content().dataset.fold).toBe("");
    expect(screen.queryByText("Remote displays")).toBeNull();
  });

  it("scrolls what does not fit with arrow buttons", () => {
    render(<SessionScreen session={greeted()} remoteName="x" onDisconnect={() => {}} t={t} />);
    expect(screen.queryByLabelText("Scroll the bar right")).toBeNull();
    resize(20);
    expect(screen.getByLabelText("Scroll the bar right")).toBeTruthy();
    expect(screen.queryByLabelText("Scroll the bar left")).toBeNull();
  });

  it.each([
    [100, 256, 1000, 100], [2, 256, 1000, 8], [900, 256, 1000, 736], [900, 288, 1000, 704], [50, 288, 200, 8],
  ])("a menu under a button at %d, %d px wide in a %d px window, starts at %d", (left, width, win, expected) =>
    expect(menuLeft(left, width, win)).toBe(expected));

  it("in full screen hides 2.5 s after the last move and comes back on the next", () => {
    const { container } = render(<SessionScreen session={greeted()} remoteName="x" onDisconnect={() => {}} t={t} />);
    const root = container.querySelector(".session-screen") as HTMLElement;
    act(() => {
      Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => root });
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    act(() => void vi.advanceTimersByTime(2_499));
    expect(root.classList.contains("controls-hidden")).toBe(false);
    act(() => void vi.advanceTimersByTime(1));
    expect(root.classList.contains("controls-hidden")).toBe(true);
    fireEvent.mouseMove(root);
    expect(root.classList.contains("controls-hidden")).toBe(false);
    act(() => void vi.advanceTimersByTime(2_500));
    expect(root.classList.contains("controls-hidden")).toBe(true);
    act(() => {
      Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => null });
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    act(() => void vi.advanceTimersByTime(10_000));
    expect(root.classList.contains("controls-hidden")).toBe(false);
  });
});

describe("pointing", () => {
  const touch = (el: Element, type: string, id: number, x: number, y: number) =>
    el.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, bubbles: true, cancelable: true, pointerType: "touch", pointerId: id }));

  it("trackpad mode draws its pointer and a pinch zooms the picture; direct mode leaves touch to direct input", () => {
    const s = greeted();
    const { container } = render(<SessionScreen session={s} remoteName="x" onDisconnect={() => {}} t={t} />);
    const video = container.querySelector("video")!;
    expect(screen.getByTitle("Direct mode: the pointer follows the mouse")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Direct mode: the pointer follows the mouse"));
    expect(screen.getByTitle("Trackpad mode: drag to move the pointer, tap to click, two fingers to scroll")).toBeTruthy();
    act(() => {
      touch(video, "pointerdown", 1, 100, 150);
      touch(video, "pointerdown", 2, 200, 150);
      touch(video, "pointermove", 1, 80, 150);
      touch(video, "pointermove", 2, 220, 150);
    });
    expect(video.style.transform).toMatch(/scale\(1\.4\)/);
    act(() => touch(video, "pointerup", 2, 220, 150));
    fireEvent.click(screen.getByTitle("Trackpad mode: drag to move the pointer, tap to click, two fingers to scroll"));
    // Back in direct mode a pinch is no gesture of ours: the zoom stays as it was.
    act(() => {
      touch(video, "pointerdown", 3, 100, 150);
      touch(video, "pointerdown", 4, 200, 150);
      touch(video, "pointermove", 3, 0, 150);
    });
    expect(video.style.transform).toMatch(/scale\(1\.4\)/);
  });
});

describe("pauses and the local network", () => {
  it("judges the presented frames on each record, logs pause-kind changes and shows the network lines", async () => {
    let frame: ((now: number, meta: { receiveTime?: number }) => void) | null = null;
    const proto = HTMLVideoElement.prototype as unknown as Record<string, unknown>;
    proto.requestVideoFrameCallback = (cb: typeof frame) => {
      frame = cb;
      return 1;
    };
    proto.cancelVideoFrameCallback = () => {};
    restore.push(() => {
      delete proto.requestVideoFrameCallback;
      delete proto.cancelVideoFrameCallback;
    });
    stubGetter(HTMLMediaElement.prototype, "paused", () => 0);
    let animation: ((now: number) => void) | null = null;
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => {
      animation = cb;
      return 1;
    });
    let clock = 100_000;
    vi.spyOn(performance, "now").mockImplementation(() => clock);

    const s = greeted();
    const network = { interface: "wlan0", kind: "wifi", wifiChannel: 36, wifiActive: true, awdlActive: false };
    const localNetwork = vi.fn(async () => network as never);
    const events: Array<[string, boolean]> = [];
    render(<SessionScreen session={s} remoteName="x" onDisconnect={() => {}} t={t} localNetwork={localNetwork}
      onNetworkEvent={(m, f) => events.push([m, f])} />);
    await act(async () => {
      s.phase = "connected";
      s.emit("phase", "connected");
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(localNetwork).toHaveBeenCalledTimes(1);
    const stats = (at: number) => act(() => {
      clock = at;
      s.stats = { ...emptyStats(), fps: 30, rttMs: 12 };
      s.emit("stats", s.stats);
    });
    // Six seconds of frames every 20 ms, each half second a 100 ms gap while the page keeps
    // drawing: the Wi-Fi pattern.
    const present = (from: number, to: number) => act(() => {
      for (let at = from; at < to; at += 10) {
        clock = at;
        animation!(at);
        if ((at - from) % 20 !== 0 || (at - from) % 500 >= 400) continue;
        frame!(at, { receiveTime: at });
      }
    });
    present(100_000, 106_000);
    stats(106_000);
    expect(events).toEqual([[expect.stringMatching(/^network: Wi-Fi pauses ~\d+ ms twice a second/), true]]);

    fireEvent.click(screen.getByLabelText("Session diagnostics"));
    const lines = screen.getByText("Network").nextElementSibling!.textContent!;
    expect(lines).toContain("Wi-Fi wlan0, channel 36, AWDL off");
    expect(lines).toContain("Wi-Fi pauses");

    // Leaving the connected phase forgets the record.
    act(() => {
      s.phase = "ended";
      s.emit("phase", "ended");
    });
    await act(async () => void (await vi.advanceTimersByTimeAsync(15_000)));
    expect(localNetwork).toHaveBeenCalledTimes(1);
  });
});
