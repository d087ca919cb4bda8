// Adapting the host's resolution to this window, and the whole multiple the picture is shown at.

export interface AdaptArea {
  width: number;
  height: number;
  ratio: number;
}

export interface ResolutionStatusLike {
  supported: boolean;
  active: boolean;
  scale?: number;
  reason?: string;
}

/** The picture container in device pixels; null when either side is 0. */
export function adaptArea(cssWidth: number, cssHeight: number, devicePixelRatio: number): AdaptArea | null {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const width = Math.floor(cssWidth * ratio + 1e-6);
  const height = Math.floor(cssHeight * ratio + 1e-6);
  if (width <= 0 || height <= 0) return null;
  return { width, height, ratio: Math.round(ratio * 1000) / 1000 };
}

export function exactScale(
  adapting: boolean,
  status: ResolutionStatusLike | null,
  area: AdaptArea | null,
  video: { width: number; height: number },
): number {
  if (!adapting || !status?.active || !area || !(video.width > 0 && video.height > 0)) return 0;
  if (status.scale !== undefined) {
    const s = status.scale;
    return Number.isInteger(s) && s >= 1 && video.width * s <= area.width && video.height * s <= area.height ? s : 0;
  }
  const fit = Math.floor(Math.min(area.width / video.width, area.height / video.height));
  const n = Math.max(0, Math.min(Math.min(3, Math.max(1, Math.round(area.ratio))), fit));
  if (n === 1) {
    const larger = Math.min(area.width / video.width, area.height / video.height);
    return larger <= 1.03 ? 1 : 0;
  }
  return n;
}

const storageKey = (targetId: string) => `quorvane_adapt_resolution:${targetId}`;

export function readAdaptSwitch(targetId: string, storage: Pick<Storage, "getItem"> | null = safeStorage()): boolean {
  try {
    return storage?.getItem(storageKey(targetId)) === "on";
  } catch {
    return false;
  }
}

export function storeAdaptSwitch(targetId: string, on: boolean, storage: Pick<Storage, "setItem" | "removeItem"> | null = safeStorage()): void {
  try {
    if (on) storage?.setItem(storageKey(targetId), "on");
    else storage?.removeItem(storageKey(targetId));
  } catch {
    // Off for next time.
  }
}

function safeStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export const adaptSteadyMs = 500;

/**
 * Sends the viewer's resolution: at once with adapting off, after 500 ms of a steady area, ratio
 * and switch with it on.
 */
export class AdaptSender {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly send: (width: number, height: number, ratio: number, adapt: boolean) => void) {}

  update(connected: boolean, status: ResolutionStatusLike | null, area: AdaptArea | null, adapting: boolean): void {
    this.cancel();
    if (!connected || !status?.supported || !area) return;
    if (!adapting) {
      this.send(area.width, area.height, area.ratio, false);
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.send(area.width, area.height, area.ratio, true);
    }, adaptSteadyMs);
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export function adaptTitle(adapting: boolean, status: ResolutionStatusLike | null, video: { width: number; height: number }, n: number): string {
  if (adapting && status?.active) {
    const exact = n > 0 ? `, shown pixel for pixel (${n}x)` : "";
    return `Auto-adapt resolution: the remote screen runs at ${video.width}×${video.height}${exact}. Click to give it back its own resolution.`;
  }
  if (adapting) {
    const why = status?.reason ? `: ${status.reason}` : " yet";
    return `Auto-adapt resolution is on but not in effect${why}. Click to turn it off.`;
  }
  return "Auto-adapt resolution is off: the remote screen keeps its resolution and is scaled to this window. Click to have it switch to a resolution this window shows pixel for pixel (sharper text).";
}
