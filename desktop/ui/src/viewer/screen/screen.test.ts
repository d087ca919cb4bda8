import { afterEach, describe, expect, it, vi } from "vitest";
import { emptyStats } from "../stats";
import { AdaptSender, adaptArea, adaptTitle, exactScale, readAdaptSwitch, storeAdaptSwitch } from "./adapt";
import { foldFor, foldOrder, hideAfterMs, phoneLandscape } from "./bar";
import { diagnosticsRows, permissionsText, screenshotName } from "./diagnostics";

afterEach(() => vi.useRealTimers());

describe("session bar", () => {
  it("folds groups in the fixed order until the content fits", () => {
    // Each group folded saves 10 px of a 300 px content.
    const width = (folded: readonly string[]) => 300 - folded.length * 10;
    expect(foldFor(300, width)).toEqual([]);
    expect(foldFor(270.5, width)).toEqual(["id", "platform", "save"]);
    expect(foldFor(265, width)).toEqual(["id", "platform", "save", "screens"]);
    expect(foldFor(10, width)).toEqual([...foldOrder]);
    expect(foldFor(10, width, true)).toEqual([]);
  });

  it("hides the controls after 2.5 s in full screen and 4 s on a phone in landscape", () => {
    expect([hideAfterMs(true, false), hideAfterMs(false, true), hideAfterMs(false, false)]).toEqual([2_500, 4_000, null]);
    expect([phoneLandscape(true, 900, 400), phoneLandscape(true, 1100, 400), phoneLandscape(false, 900, 400), phoneLandscape(true, 400, 900)]).toEqual([
      true, false, false, false,
    ]);
  });
});

describe("adapting the host's resolution", () => {
  it("measures the area in device pixels", () => {
    expect(adaptArea(1280.4, 720, 1.25)).toEqual({ width: 1600, height: 900, ratio: 1.25 });
    expect(adaptArea(100, 100, 0)).toEqual({ width: 100, height: 100, ratio: 1 });
    expect(adaptArea(0, 100, 1)).toBeNull();
  });

  it("chooses the exact scale", () => {
    const area = { width: 2560, height: 1440, ratio: 2 };
    const on = { supported: true, active: true };
    const v720 = { width: 1280, height: 720 };
    const cases: Array<[boolean, object | null, typeof area | null, { width: number; height: number }, number]> = [
      [true, { ...on, scale: 2 }, area, v720, 2],
      [true, { ...on, scale: 3 }, area, v720, 0],
      [true, { ...on, scale: 1.5 }, area, v720, 0],
      [false, { ...on, scale: 2 }, area, v720, 0],
      [true, { supported: true, active: false }, area, v720, 0],
      [true, on, area, v720, 2],
      [true, on, { width: 2560, height: 1440, ratio: 1 }, { width: 2500, height: 1400 }, 1],
      [true, on, { width: 2560, height: 1440, ratio: 1 }, { width: 2400, height: 1300 }, 0],
      [true, on, area, { width: 0, height: 0 }, 0],
      [true, on, { width: 1000, height: 1000, ratio: 3 }, { width: 600, height: 600 }, 0],
      [true, on, { width: 1850, height: 1850, ratio: 3 }, { width: 600, height: 600 }, 3],
    ];
    for (const [adapting, status, a, video, want] of cases) expect(exactScale(adapting, status as never, a, video), JSON.stringify([status, a, video])).toBe(want);
  });

  it("sends at once when off, after 500 steady ms when on, and remembers the switch per computer", () => {
    vi.useFakeTimers();
    const send = vi.fn();
    const s = new AdaptSender(send);
    const status = { supported: true, active: false };
    s.update(true, status, { width: 800, height: 600, ratio: 1 }, false);
    expect(send).toHaveBeenLastCalledWith(800, 600, 1, false);
    s.update(true, status, { width: 900, height: 600, ratio: 1 }, true);
    vi.advanceTimersByTime(300);
    s.update(true, status, { width: 1000, height: 600, ratio: 1 }, true);
    vi.advanceTimersByTime(499);
    expect(send).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(send).toHaveBeenLastCalledWith(1000, 600, 1, true);
    s.update(true, { supported: false, active: false }, { width: 1, height: 1, ratio: 1 }, false);
    s.update(false, status, { width: 1, height: 1, ratio: 1 }, false);
    expect(send).toHaveBeenCalledTimes(2);
    storeAdaptSwitch("123456789", true);
    expect(localStorage.getItem("quorvane_adapt_resolution:123456789")).toBe("on");
    expect(readAdaptSwitch("123456789")).toBe(true);
    storeAdaptSwitch("123456789", false);
    expect(localStorage.getItem("quorvane_adapt_resolution:123456789")).toBeNull();
    expect(readAdaptSwitch("x", { getItem: () => { throw new Error("denied"); } })).toBe(false);
  });

  it("titles the Adapt button", () => {
    const v = { width: 1280, height: 720 };
    expect(adaptTitle(true, { supported: true, active: true }, v, 2)).toBe(
      "Auto-adapt resolution: the remote screen runs at 1280×720, shown pixel for pixel (2x). Click to give it back its own resolution.",
    );
    expect(adaptTitle(true, { supported: true, active: false, reason: "no mode fits" }, v, 0)).toBe(
      "Auto-adapt resolution is on but not in effect: no mode fits. Click to turn it off.",
    );
    expect(adaptTitle(true, { supported: true, active: false }, v, 0)).toBe("Auto-adapt resolution is on but not in effect yet. Click to turn it off.");
  });
});

describe("diagnostics", () => {
  it("lists the rows that have values, in order", () => {
    const stats = {
      ...emptyStats(), rttMs: 12, fps: 30, hostFps: 29, bitrateKbps: 2500, hostBitrateKbps: 2600, width: 1920, height: 1080,
      losslessCoveragePercent: 42.25, losslessKbps: 300, hostAvgFrameBytes: 2048, hostEncoderName: "x264 H.264 encoder (software)",
      hostAdaptive: true, hostTargetKbps: 3000, hostMaxKbps: 8000, hostRateReason: "loss",
    };
    const rows = diagnosticsRows({
      stats, network: ["host udp"], playback: { page: "visible", paused: true, render: "integer-1x (webgl)", held: "window minimised" },
      adapt: { supported: true, on: true, exact: 2, active: true }, hostVideo: { state: "paused", reason: "capture lost", pausedForMs: 4_500 },
    });
    expect(rows.map((r) => `${r.label}: ${r.value}`)).toEqual([
      "Round trip: 12 ms", "Frames: 30 fps (host 29)", "Bitrate: 2.50 Mbps", "Host sends: 2.60 Mbps", "Packet loss: 0%", "Jitter: 0 ms",
      "Network: host udp", "Resolution: 1920×1080", "Page: Visible", "Video: Paused (window minimised)", "Render path: integer-1x (webgl)",
      "Auto-adapt: 2x, pixel for pixel", "Lossless: 42.3% of picture", "Lossless rate: 300 kbit/s", "Data per frame: 2.0 KB",
      "Encoder: x264 H.264 encoder (software)", "Target (Auto): 3.00 of 8.00 Mbps", "Last change: Packet loss", "Host video: Paused 4 s: capture lost",
    ]);
    const bare = diagnosticsRows({ stats: emptyStats(), network: [], playback: null, adapt: { supported: false, on: false, exact: 0, active: false }, hostVideo: null });
    expect(bare.map((r) => r.label)).toEqual(["Round trip", "Frames", "Bitrate", "Host sends", "Packet loss", "Jitter", "Resolution"]);
  });

  it("names granted rights and screenshots", () => {
    expect(permissionsText({ input: true, clipboard: false, files: true, systemKeys: true })).toBe("input, files, system keys");
    expect(permissionsText({ input: false, clipboard: false, files: false, systemKeys: false })).toBe("view only");
    expect(screenshotName("Office  PC\tone", 1700000000000)).toBe("quorvane-Office_PC_one-1700000000000.png");
  });
});
