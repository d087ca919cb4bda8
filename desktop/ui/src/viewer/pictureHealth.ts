// Whether the host's picture is live, paused or standing still, and whether frames arrive with
// short pauses (and whether those pauses keep the rhythm of a Wi-Fi scan).
import type { ViewerStats } from "./stats";

export interface HostVideoJudgement {
  state: "live" | "paused" | "still";
  reason: string | null;
  pausedForMs: number;
}

export const silenceBeforePauseMs = 3_000;

/** True for a host that keeps sending frames while its screen stands still. */
export function keepsFramesComing(platform: string | null | undefined): boolean {
  return (platform ?? "").includes("win");
}

export class HostVideoWatch {
  private silentSince: number | null = null;
  private pausedSince: number | null = null;

  update(stats: ViewerStats, now: number, context: { connected: boolean; keepsFramesComing: boolean }): HostVideoJudgement {
    if (!context.connected) {
      this.silentSince = this.pausedSince = null;
      return { state: "live", reason: null, pausedForMs: 0 };
    }
    if (stats.fps > 0 || stats.hostFps > 0 || stats.width === 0) this.silentSince = null;
    else this.silentSince ??= now;
    const error = stats.hostVideoError ? stats.hostVideoError : null;
    const silentLong = this.silentSince !== null && now - this.silentSince >= silenceBeforePauseMs;
    if (error !== null || (silentLong && (context.keepsFramesComing || stats.hostScreenStill === false))) {
      this.pausedSince ??= this.silentSince ?? now;
      return { state: "paused", reason: error, pausedForMs: now - this.pausedSince };
    }
    this.pausedSince = null;
    const still =
      stats.width > 0 &&
      stats.hostFps <= 2 &&
      stats.fps <= 3 &&
      (stats.hostFps > 0 || !context.keepsFramesComing) &&
      (stats.hostScreenStill === true || (stats.hostScreenStill === undefined && stats.hostRttMs !== undefined)) &&
      (stats.losslessCoveragePercent === undefined || stats.losslessCoveragePercent > 0);
    return { state: still ? "still" : "live", reason: null, pausedForMs: 0 };
  }
}

export type PauseKind = "unknown" | "none" | "periodic" | "frequent" | "occasional";

export interface PauseJudgement {
  kind: PauseKind;
  pauseMs: number;
  periodMs: number;
  perSecond: number;
  count: number;
}

export const emptyJudgement: PauseJudgement = Object.freeze({ kind: "unknown", pauseMs: 0, periodMs: 0, perSecond: 0, count: 0 });

const windowMs = 10_000;
const fewestArrivals = 8;
const mostArrivals = 2_400;
const compactAfter = 1_024;
const smoothGapMs = 50;
const longestPauseMs = 250;
const sideGaps = 3;
const movingBeforeNoneMs = 3_000;
const gridShare = 0.6;
const frequentCount = 6;
const frequentRate = 1;
const frequentMaxLoss = 0.5;
const frequentMaxRttMs = 40;

const round1 = (v: number) => Math.round(v * 10) / 10;

export function median(values: readonly number[]): number {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

const mod = (v: number, m: number) => ((v % m) + m) % m;

export interface PausePeriod {
  periodMs: number;
  phase: number;
  onGrid: number[];
}

/** The period from 425 to 575 ms on whose 50 ms phase window most pause ends fall. */
export function findPausePeriod(times: readonly number[]): PausePeriod | null {
  if (times.length < fewestArrivals) return null;
  let best = { count: 0, period: 0, phase: 0 };
  for (let step = 0; step <= 300; step++) {
    const period = 425 + step * 0.5;
    const phases = times.map((t) => mod(t, period)).sort((a, b) => a - b);
    const n = phases.length;
    for (let i = 0; i < n; i++) {
      let count = 0;
      for (let j = 0; j < n; j++) if (mod(phases[j] - phases[i], period) <= smoothGapMs) count++;
      if (count > best.count) best = { count, period, phase: phases[i] + 25 };
    }
  }
  if (best.count < fewestArrivals) return null;
  const onGrid = times.filter((t) => {
    const d = mod(t - best.phase, best.period);
    return Math.min(d, best.period - d) <= 25;
  });
  let periodMs = best.period;
  if (onGrid.length >= 2) {
    const t0 = onGrid[0];
    const ks = onGrid.map((t) => Math.round((t - t0) / best.period));
    const mk = ks.reduce((a, b) => a + b, 0) / ks.length;
    const mt = onGrid.reduce((a, b) => a + b, 0) / onGrid.length;
    let num = 0;
    let den = 0;
    for (let i = 0; i < ks.length; i++) {
      num += (ks[i] - mk) * (onGrid[i] - mt);
      den += (ks[i] - mk) ** 2;
    }
    const slope = den > 0 ? num / den : NaN;
    if (slope >= 424.5 && slope <= 575.5) periodMs = slope;
  }
  return { periodMs, phase: best.phase, onGrid };
}

interface PathSample {
  at: number;
  loss: number;
  rtt: number;
}

export class PauseAnalyzer {
  private arrivals: number[] = [];
  private renderGaps: number[] = [];
  private start = 0;
  private lastRender: number | null = null;
  private longestRenderGap = 0;
  private samples: PathSample[] = [];

  /** A presented video frame; `arrival` is its receive time when the platform gives one. */
  frame(arrival: number | null | undefined, now: number): void {
    let t = typeof arrival === "number" && Number.isFinite(arrival) && arrival > 0 ? arrival : now;
    const last = this.arrivals.length > this.start ? this.arrivals[this.arrivals.length - 1] : -Infinity;
    t = Math.max(t, last);
    const sinceRender = this.lastRender === null ? Infinity : now - this.lastRender;
    this.arrivals.push(t);
    this.renderGaps.push(Math.max(this.longestRenderGap, sinceRender));
    this.longestRenderGap = 0;
    if (this.arrivals.length - this.start > mostArrivals) this.start++;
    this.compact();
  }

  rendered(now: number): void {
    if (this.lastRender !== null) this.longestRenderGap = Math.max(this.longestRenderGap, now - this.lastRender);
    this.lastRender = now;
  }

  reset(): void {
    this.arrivals = [];
    this.renderGaps = [];
    this.start = 0;
  }

  judge(now: number, path: { lossPercent: number; rttMs: number }): PauseJudgement {
    this.samples = this.samples.filter((s) => now - s.at < windowMs);
    this.samples.push({ at: now, loss: path.lossPercent, rtt: path.rttMs });
    while (this.start < this.arrivals.length && this.arrivals[this.start] < now - windowMs) this.start++;
    this.compact();
    const a = this.arrivals.slice(this.start);
    const render = this.renderGaps.slice(this.start);
    if (a.length < fewestArrivals) return { ...emptyJudgement };
    const gaps: number[] = [];
    for (let i = 1; i < a.length; i++) gaps.push(a[i] - a[i - 1]);
    const typical = median(gaps.filter((g) => g <= smoothGapMs));
    const threshold = Math.max(smoothGapMs, 2 * typical);
    const mean = (from: number, to: number) => {
      let sum = 0;
      for (let i = from; i < to; i++) sum += gaps[i];
      return sum / (to - from);
    };
    let moving = 0;
    const pauses: Array<{ end: number; length: number }> = [];
    gaps.forEach((g, i) => {
      if (g <= threshold) {
        moving += g;
        return;
      }
      const isPause =
        g <= longestPauseMs &&
        g > render[i + 1] + typical &&
        i >= sideGaps &&
        i + sideGaps < gaps.length &&
        mean(i - sideGaps, i) <= smoothGapMs &&
        mean(i + 1, i + 1 + sideGaps) <= smoothGapMs;
      if (isPause) {
        pauses.push({ end: a[i + 1], length: g });
        moving += g;
      }
    });
    const rate = moving > 0 ? (pauses.length * 1000) / moving : 0;
    const base = { perSecond: round1(rate), count: pauses.length, periodMs: 0 };
    if (pauses.length === 0) return { ...base, kind: moving >= movingBeforeNoneMs ? "none" : "unknown", pauseMs: 0 };
    const grid = findPausePeriod(pauses.map((p) => p.end));
    if (grid && grid.onGrid.length >= gridShare * pauses.length) {
      const onGrid = new Set(grid.onGrid);
      const lengths = pauses.filter((p) => onGrid.has(p.end)).map((p) => p.length);
      return { ...base, kind: "periodic", pauseMs: Math.round(median(lengths)), periodMs: round1(grid.periodMs) };
    }
    const clean =
      pauses.length >= frequentCount &&
      rate >= frequentRate &&
      this.samples.every((s) => s.loss <= frequentMaxLoss) &&
      median(this.samples.map((s) => s.rtt)) <= frequentMaxRttMs;
    return { ...base, kind: clean ? "frequent" : "occasional", pauseMs: Math.round(median(pauses.map((p) => p.length))) };
  }

  private compact(): void {
    if (this.start <= compactAfter) return;
    this.arrivals = this.arrivals.slice(this.start);
    this.renderGaps = this.renderGaps.slice(this.start);
    this.start = 0;
  }
}
