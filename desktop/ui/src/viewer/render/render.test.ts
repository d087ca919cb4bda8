import { afterEach, describe, expect, it, vi } from "vitest";
import { granularity, keeperPath, placePicture, renderPath, samePlacement } from "./placement";
import { keepVideoPlaying, pictureRect, answerPictureRect, type PlaybackState } from "./playback";
import { drawingMode } from "./renderer";
import { readRenderSettings } from "./settings";

const at = (width: number, height: number, left = 0, top = 0) => ({ left, top, width, height });

describe("placePicture", () => {
  const hd = { width: 1920, height: 1080 };
  it.each([
    ["ratio 2, half-size box: one to one", at(960, 540), hd, 2, false, 0, { integer: 1, w: 1920, backingWidth: 1920, backingHeight: 1080, x: 0 }],
    ["1 does not fit within 2 pixels", at(1900, 1080), hd, 1, false, 0, { integer: 0, w: 1900, scale: 1900 / 1920 }],
    ["2 % larger: one to one, centred", at(1020, 510), { width: 1000, height: 500 }, 1, false, 0, { integer: 1, w: 1000, x: 10, y: 5, backingWidth: 1020 }],
    ["4 % larger: free", at(1040, 520), { width: 1000, height: 500 }, 1, false, 0, { integer: 0, w: 1040 }],
    ["exact scale 2 where the fit alone would not", at(2000, 1200), { width: 960, height: 540 }, 1, false, 2, { integer: 2, w: 1920, h: 1080 }],
    ["exact scale 3 does not fit", at(2000, 1200), { width: 960, height: 540 }, 1, false, 3, { integer: 0 }],
    ["zoomed and reduced: the buffer grows to the source", at(960, 540), hd, 1, true, 0, { integer: 1, scale: 1, w: 1920, h: 1080, backingWidth: 1920, width: 960 }],
    ["zoomed but enlarged: unchanged", at(2900, 1640), { width: 960, height: 540 }, 1, true, 0, { integer: 3, w: 2880 }],
  ])("%s", (_name, container, source, ratio, zoomed, exact, want) => {
    expect(placePicture(container, source, ratio, zoomed, exact)).toMatchObject(want);
  });

  it("keeps the drawing buffer on whole CSS pixels at fractional ratios", () => {
    expect([1, 1.25, 1.5, 2, 1.1].map(granularity)).toEqual([1, 5, 3, 2, 11]);
    for (const [ratio, b] of [[1.25, 5], [1.5, 3]] as const) {
      for (const width of [801, 977, 1283]) {
        const p = placePicture(at(width, 601, 3.2, 7.7), { width: 1366, height: 768 }, ratio, false, 0)!;
        expect(p.backingWidth % b).toBe(0);
        expect(p.backingHeight % b).toBe(0);
        expect(p.x).toBeGreaterThanOrEqual(0);
        expect(p.x + p.w).toBeLessThanOrEqual(p.backingWidth);
        expect(p.width * ratio).toBeCloseTo(p.backingWidth, 9);
        // The box's left edge is on a device pixel.
        expect(((p.left + 3.2) * ratio) % 1).toBeCloseTo(0, 6);
      }
    }
  });

  it("places nothing without sizes and compares placements", () => {
    expect(placePicture(at(0, 10), { width: 1, height: 1 }, 1, false, 0)).toBeNull();
    expect(placePicture(at(10, 10), { width: 0, height: 1 }, 1, false, 0)).toBeNull();
    expect(placePicture(at(10, 10), { width: 1, height: 1 }, 0, false, 0)).toBeNull();
    const a = placePicture(at(800, 600), { width: 1280, height: 720 }, 1, false, 0);
    const b = placePicture(at(800, 600), { width: 1280, height: 720 }, 1, false, 0);
    expect(samePlacement(a, b)).toBe(true);
    expect(samePlacement(a, placePicture(at(801, 600), { width: 1280, height: 720 }, 1, false, 0))).toBe(false);
    expect(samePlacement(null, null)).toBe(true);
  });

  it("names the render path", () => {
    const whole = placePicture(at(960, 540), { width: 960, height: 540 }, 2, false, 0);
    const free = placePicture(at(900, 540), { width: 1920, height: 1080 }, 1, false, 0);
    expect([renderPath(whole, "webgl"), keeperPath(whole, "webgl"), keeperPath(whole, "2d")]).toEqual([
      "integer-2x", "integer-2x (webgl)", "integer-2x (2d)",
    ]);
    expect([renderPath(free, "webgl"), keeperPath(free, "webgl"), renderPath(free, "2d"), keeperPath(free, "2d")]).toEqual([
      "webgl-bicubic", "webgl-bicubic", "2d", "2d",
    ]);
  });
});

describe("drawing mode and mip level", () => {
  it.each([
    ["whole multiple", { integer: 2, w: 3840, h: 2160 }, 1920, 1080, { mode: 1, lod: 0 }],
    ["enlarged", { integer: 0, w: 2500, h: 1406 }, 1920, 1080, { mode: 0, lod: 0 }],
    ["one to one, not a multiple", { integer: 0, w: 1920, h: 1080 }, 1920, 1080, { mode: 0, lod: 0 }],
    ["1900 wide from 1920", { integer: 0, w: 1900, h: 1069 }, 1920, 1080, { mode: 2, lod: 0 }],
    ["factor 4", { integer: 0, w: 960, h: 540 }, 3840, 2160, { mode: 2, lod: 2 }],
    ["factor just under 2", { integer: 0, w: 1000, h: 563 }, 1920, 1080, { mode: 2, lod: 0 }],
    ["level capped by the frame's short side", { integer: 0, w: 1, h: 1 }, 4096, 4, { mode: 2, lod: 2 }],
  ])("%s", (_name, placement, w, h, want) => {
    expect(drawingMode(placement, w, h)).toEqual(want);
  });
});

describe("render settings", () => {
  const store = (values: Record<string, string>) => ({ getItem: (k: string) => values[k] ?? null });
  it.each([
    ["", {}, { mode: "canvas", debug: false }],
    ["?render=video", { quorvane_render: "2d" }, { mode: "video", debug: false }],
    ["", { quorvane_render: "2d", quorvane_debug: "1" }, { mode: "2d", debug: true }],
    ["?render=webgl&debug=false", { quorvane_debug: "1" }, { mode: "canvas", debug: false }],
    ["?debug", {}, { mode: "canvas", debug: true }],
    ["?debug=0", {}, { mode: "canvas", debug: false }],
  ])("%s %j", (search, values, want) => {
    expect(readRenderSettings(search, store(values))).toEqual(want);
  });
  it("treats an unreadable store as absent", () => {
    const broken = { getItem: () => { throw new Error("denied"); } };
    expect(readRenderSettings("", broken)).toEqual({ mode: "canvas", debug: false });
  });
});

describe("playback keeper", () => {
  let visibility: DocumentVisibilityState = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  afterEach(() => {
    visibility = "visible";
    vi.useRealTimers();
  });

  function fakeVideo() {
    const target = new EventTarget();
    const v = Object.assign(target, {
      paused: false, ended: false, readyState: 4, srcObject: {} as unknown, currentSrc: "",
      pause: vi.fn(() => void (v.paused = true)),
      play: vi.fn(async () => void (v.paused = false)),
    });
    return v;
  }

  it("pauses after 10 s hidden or at once when off screen, and plays again when visible", async () => {
    vi.useFakeTimers();
    const video = fakeVideo();
    const states: PlaybackState[] = [];
    let offScreen: string | null = null;
    const stop = keepVideoPlaying(video as unknown as HTMLVideoElement, {
      render: () => "integer-1x (webgl)", onChange: (s) => states.push(s), offScreen: async () => offScreen,
    });
    expect(states).toEqual([{ page: "visible", paused: false, render: "integer-1x (webgl)", held: null }]);
    visibility = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(9_000);
    expect(video.paused).toBe(false);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(video.paused).toBe(true);
    expect(states.at(-1)).toMatchObject({ page: "hidden", paused: true, held: "page hidden" });
    visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(video.play).toHaveBeenCalled();
    expect(video.paused).toBe(false);
    // A minimised window holds the video at once.
    offScreen = "window minimised";
    visibility = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(video.paused).toBe(true);
    expect(states.at(-1)).toMatchObject({ held: "window minimised" });
    stop();
  });

  it("holds the video while the window is minimised although its page stays visible, and plays it when restored", async () => {
    vi.useFakeTimers();
    const video = fakeVideo();
    const states: PlaybackState[] = [];
    let offScreen: string | null = null;
    const stop = keepVideoPlaying(video as unknown as HTMLVideoElement, {
      render: () => "2d", onChange: (s) => states.push(s), offScreen: async () => offScreen,
    });
    offScreen = "window minimised";
    await vi.advanceTimersByTimeAsync(1_000);
    expect(video.paused).toBe(true);
    expect(states.at(-1)).toMatchObject({ page: "visible", paused: true, held: "window minimised" });
    // Still minimised: the video is not played again between two answers.
    await vi.advanceTimersByTimeAsync(3_000);
    expect(video.play).not.toHaveBeenCalled();
    offScreen = null;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(video.paused).toBe(false);
    expect(states.at(-1)).toMatchObject({ page: "visible", paused: false, held: null });
    stop();
  });

  it("answers the picture rectangle letterboxed, or from the running loop", () => {
    const video = document.createElement("video");
    video.getBoundingClientRect = () => ({ left: 10, top: 20, width: 400, height: 400 }) as DOMRect;
    Object.defineProperty(video, "videoWidth", { value: 1600 });
    Object.defineProperty(video, "videoHeight", { value: 900 });
    expect(pictureRect(video)).toEqual({ left: 10, top: 107.5, width: 400, height: 225 });
    const stop = answerPictureRect(video, () => ({ left: 1, top: 2, width: 3, height: 4 }));
    expect(pictureRect(video)).toEqual({ left: 1, top: 2, width: 3, height: 4 });
    stop();
    expect(pictureRect(video).top).toBe(107.5);
  });
});
