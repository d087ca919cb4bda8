import { describe, expect, it } from "vitest";
import { describePauses } from "./healthTexts";
import { findPausePeriod, HostVideoWatch, keepsFramesComing, PauseAnalyzer } from "./pictureHealth";
import { emptyStats, type ViewerStats } from "./stats";

const stats = (fields: Partial<ViewerStats>): ViewerStats => ({ ...emptyStats(), width: 1280, height: 720, ...fields });
const flowing = stats({ fps: 30, hostFps: 30 });
const silent = (fields: Partial<ViewerStats> = {}) => stats({ fps: 0, hostFps: 0, ...fields });

describe("HostVideoWatch", () => {
  const run = (records: Array<[number, ViewerStats]>, keeps: boolean) => {
    const watch = new HostVideoWatch();
    return records.map(([now, s]) => watch.update(s, now, { connected: true, keepsFramesComing: keeps }));
  };

  it("judges a frame-keeping host paused 3 s after its frames stop, counting from the first silent record", () => {
    const r = run([[0, flowing], [1_000, silent()], [3_000, silent()], [4_000, silent()], [5_000, flowing]], true);
    expect(r.map((j) => j.state)).toEqual(["live", "live", "live", "paused", "live"]);
    expect(r[3]).toEqual({ state: "paused", reason: null, pausedForMs: 3_000 });
  });

  it("is paused with the host's video error even while frames come", () => {
    const [j] = run([[0, stats({ fps: 30, hostFps: 30, hostVideoError: "The shared window was closed" })]], false);
    expect(j).toEqual({ state: "paused", reason: "The shared window was closed", pausedForMs: 0 });
  });

  it.each<[string, Partial<ViewerStats>, string]>([
    ["says its screen is not still", { hostScreenStill: false }, "paused"],
    ["says its screen is still", { hostScreenStill: true }, "still"],
    ["says nothing but reports its round trip", { hostRttMs: 4 }, "still"],
    ["says nothing at all", {}, "live"],
    ["has tiles that cover nothing", { hostScreenStill: true, losslessCoveragePercent: 0 }, "live"],
  ])("judges a host that keeps no frames coming and %s", (_n, fields, state) => {
    const r = run([[0, silent(fields)], [3_000, silent(fields)]], false);
    expect(r[1].state).toBe(state);
  });

  it("is live before any picture and when not connected", () => {
    const watch = new HostVideoWatch();
    expect(watch.update(silent({ width: 0 }), 0, { connected: true, keepsFramesComing: true }).state).toBe("live");
    expect(watch.update(silent(), 5_000, { connected: true, keepsFramesComing: true }).state).toBe("live");
    watch.update(silent(), 9_000, { connected: false, keepsFramesComing: true });
    expect(watch.update(silent(), 10_000, { connected: true, keepsFramesComing: true }).state).toBe("live");
  });

  it.each([["windows", true], ["linux", false], [undefined, false]])("platform %j keeps frames coming: %s", (p, yes) => {
    expect(keepsFramesComing(p)).toBe(yes);
  });
});

// Frames every `gap` ms with the page drawing every 16 ms; `pauseAt` gives extra gaps by frame index.
function feed(a: PauseAnalyzer, from: number, count: number, gap: number, pauses: Map<number, number> = new Map(), pageStalls = false): number {
  let t = from;
  let drawn = from;
  for (let i = 0; i < count; i++) {
    const next = t + (pauses.get(i) ?? gap);
    if (!(pageStalls && pauses.has(i))) {
      for (; drawn + 16 <= next; drawn += 16) a.rendered(drawn + 16);
    } else drawn = next;
    t = next;
    a.frame(t, t);
  }
  return t;
}

const cleanPath = { lossPercent: 0, rttMs: 5 };

describe("PauseAnalyzer", () => {
  it("needs 8 arrivals and 3 s of moving picture before judging none", () => {
    const a = new PauseAnalyzer();
    let t = feed(a, 0, 7, 16);
    expect(a.judge(t, cleanPath).kind).toBe("unknown");
    t = feed(a, t, 118, 16);
    expect(a.judge(t, cleanPath).kind).toBe("unknown");
    t = feed(a, t, 70, 16);
    expect(a.judge(t, cleanPath)).toEqual({ kind: "none", pauseMs: 0, periodMs: 0, perSecond: 0, count: 0 });
  });

  it.each<[string, number, boolean, number]>([
    ["a 120 ms gap amid 16 ms gaps is a pause", 120, false, 1],
    ["a 300 ms gap is not counted at all", 300, false, 0],
    ["a 120 ms gap while the page did not draw is no pause", 120, true, 0],
  ])("%s", (_n, pause, stalls, count) => {
    const a = new PauseAnalyzer();
    const t = feed(a, 0, 300, 16, new Map([[150, pause]]), stalls);
    const j = a.judge(t, cleanPath);
    expect(j.count).toBe(count);
    if (count) expect([j.kind, j.pauseMs]).toEqual(["occasional", 120]);
  });

  it("finds pauses every 512 ms and calls them Wi-Fi pauses on Wi-Fi", () => {
    const a = new PauseAnalyzer();
    let t = 0;
    const ends: number[] = [];
    for (let k = 1; k <= 18; k++) {
      t = feed(a, t, 28, 16);
      t = feed(a, t, 1, 64);
      ends.push(t);
    }
    t = feed(a, t, 10, 16);
    expect(t).toBeLessThan(10_000);
    const j = a.judge(t, { lossPercent: 3, rttMs: 80 });
    expect(j.kind).toBe("periodic");
    expect(j.count).toBe(18);
    expect(j.periodMs).toBeCloseTo(512, 0);
    expect(j.pauseMs).toBe(64);
    expect(describePauses(j, true)).toBe("Wi-Fi pauses ~60 ms twice a second (every 512 ms)");
    expect(describePauses(j, false)).toBe("Pauses ~60 ms twice a second (every 512 ms)");
    expect(findPausePeriod(ends)?.onGrid).toHaveLength(18);
  });

  it.each<[string, { lossPercent: number; rttMs: number }, string]>([
    ["frequent on a clean, fast path", cleanPath, "frequent"],
    ["occasional on a lossy path", { lossPercent: 2, rttMs: 5 }, "occasional"],
    ["occasional on a slow path", { lossPercent: 0, rttMs: 90 }, "occasional"],
  ])("irregular pauses are %s", (_n, path, kind) => {
    const a = new PauseAnalyzer();
    let t = 0;
    // Irregular spacing: no period in 425..575 ms holds 8 of them.
    for (const run of [20, 47, 11, 33, 25, 9, 41, 17, 29, 13, 37]) {
      t = feed(a, t, run, 16);
      t = feed(a, t, 1, 90);
    }
    t = feed(a, t, 5, 16);
    const j = a.judge(t, path);
    expect(j.count).toBe(11);
    expect(j.kind).toBe(kind);
    expect(j.perSecond).toBeGreaterThanOrEqual(1);
  });

  it("forgets arrivals older than 10 s and everything on reset", () => {
    const a = new PauseAnalyzer();
    const t = feed(a, 0, 200, 16);
    expect(a.judge(t + 10_000, cleanPath).kind).toBe("unknown");
    feed(a, 20_000, 200, 16);
    a.reset();
    expect(a.judge(23_300, cleanPath).kind).toBe("unknown");
  });

  it("uses the callback time when the frame has no receive time, never going back", () => {
    const a = new PauseAnalyzer();
    for (let i = 0; i < 250; i++) {
      a.rendered(i * 16);
      a.frame(i === 100 ? 5 : undefined, i * 16);
    }
    expect(a.judge(250 * 16, cleanPath).kind).toBe("none");
  });
});
