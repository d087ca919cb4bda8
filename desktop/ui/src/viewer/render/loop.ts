// The picture loop: places the canvas over the video element on whole device pixels and draws
// once per decoded frame, compositing the lossless tiles only for frames they match.
import type { TileReceiver } from "../tiles";
import { createCanvasRenderer } from "./canvas2d";
import { placePicture, renderPath, keeperPath, samePlacement, type PicturePlacement } from "./placement";
import { answerPictureRect } from "./playback";
import type { PictureRenderer } from "./renderer";
import { probeDrawn } from "../probe/probe";
import { createWebGLRenderer } from "./webgl";

export interface DrawStats {
  path: string;
  scale: number;
  drawMs: number;
  drawsPerSecond: number;
}

export interface PictureLoopOptions {
  session: { tiles: TileReceiver; showLossless(): void };
  video: HTMLVideoElement;
  canvas: HTMLCanvasElement;
  container: HTMLElement;
  /** "2d" from the start or after a fallback; otherwise WebGL2. */
  use2d: boolean;
  zoom: () => number;
  exactScale: () => number;
  /** WebGL2 could not be made or was lost: the screen switches to 2D for good. */
  onFallback: () => void;
  debug?: boolean;
}

export interface PictureLoop {
  readonly kind: PictureRenderer["kind"];
  readonly path: string;
  readonly keeperPath: string;
  readonly stats: DrawStats | null;
  /** The RTP timestamp of the frame last drawn, for screenshots. */
  readonly lastDrawnRtp: number | null;
  readonly placement: PicturePlacement | null;
  stop(): void;
}

type FrameVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: (now: number, meta: { rtpTimestamp?: number }) => void) => number;
  cancelVideoFrameCallback?: (id: number) => void;
};

const layoutEveryMs = 500;
const stalledMs = 500;
const statsEveryMs = 2_000;

export function startPictureLoop(o: PictureLoopOptions): PictureLoop | null {
  const { canvas, video, container } = o;
  const tiles = o.session.tiles;
  o.session.showLossless();
  let changed = false;
  const source = { tiles, changed: () => void (changed = true) };
  let renderer: PictureRenderer | null = null;
  if (!o.use2d) {
    renderer = createWebGLRenderer(canvas, () => o.onFallback(), source);
    if (!renderer) {
      o.onFallback();
      return null;
    }
  } else renderer = createCanvasRenderer(canvas, source);
  if (!renderer) return null;
  const r = renderer;
  canvas.dataset.renderer = r.kind;
  canvas.dataset.desynchronized = String(r.desynchronized);

  const v = video as FrameVideo;
  const hasFrameCallbacks = typeof v.requestVideoFrameCallback === "function";
  let placement: PicturePlacement | null = null;
  let layoutDue = true;
  let firstDrawPending = true;
  let forceDraw = false;
  let presentedRtp: number | null = null;
  let lastDrawnRtp: number | null = null;
  let lastCovered = false;
  let drewOnce = false;
  let lastDrawAt = 0;
  let lossless: string | null = null;
  let zoom = o.zoom();
  let exact = o.exactScale();
  let videoSize = `${video.videoWidth}x${video.videoHeight}`;
  let stats: DrawStats | null = null;
  let statsFrom = performance.now();
  let drawTotal = 0;
  let draws = 0;
  let stopped = false;

  const layout = () => {
    layoutDue = false;
    const rect = container.getBoundingClientRect();
    const next = placePicture(
      { left: rect.left, top: rect.top, width: container.clientWidth || rect.width, height: container.clientHeight || rect.height },
      { width: video.videoWidth, height: video.videoHeight },
      window.devicePixelRatio || 1,
      zoom !== 1,
      exact,
    );
    if (!next) {
      placement = null;
      canvas.style.display = "none";
      return;
    }
    if (samePlacement(placement, next)) return;
    placement = next;
    const s = canvas.style;
    s.left = `${next.left}px`;
    s.top = `${next.top}px`;
    s.width = `${next.width}px`;
    s.height = `${next.height}px`;
    s.transformOrigin = `${next.originX}px ${next.originY}px`;
    if (canvas.width !== next.backingWidth) canvas.width = next.backingWidth;
    if (canvas.height !== next.backingHeight) canvas.height = next.backingHeight;
    s.display = "";
    canvas.dataset.renderPath = renderPath(next, r.kind);
    canvas.dataset.renderScale = next.scale.toFixed(3);
    canvas.dataset.picture = [next.x, next.y, next.w, next.h].join(",");
    forceDraw = true;
  };

  const drawOnce = (upload: boolean, rtp: number | null, frameNow: number | null = null) => {
    if (!placement) return;
    let ts = rtp;
    if (video.paused) {
      if (drewOnce) {
        upload = false;
        ts = lastDrawnRtp;
      } else {
        upload = true;
        ts = null;
      }
    }
    const covered = tiles.covers(ts);
    const started = performance.now();
    if (!r.draw(video, placement, upload, covered)) return;
    drewOnce = true;
    firstDrawPending = false;
    forceDraw = false;
    changed = false;
    lastDrawAt = started;
    probeDrawn({ canvas, kind: r.kind, placement, frameNow });
    lastDrawnRtp = ts;
    lastCovered = covered;
    const state = r.compositing ? "on" : "off";
    if (state !== lossless) {
      lossless = state;
      canvas.dataset.lossless = state;
    }
    if (o.debug) r.finish();
    drawTotal += performance.now() - started;
    draws++;
  };

  const report = (now: number) => {
    if (now - statsFrom < statsEveryMs) return;
    const seconds = (now - statsFrom) / 1000;
    stats = {
      path: placement ? renderPath(placement, r.kind) : r.kind === "webgl" ? "webgl-bicubic" : "2d",
      scale: placement?.scale ?? 0,
      drawMs: draws ? drawTotal / draws : 0,
      drawsPerSecond: draws / seconds,
    };
    canvas.dataset.drawMs = stats.drawMs.toFixed(3);
    canvas.dataset.drawsPerSecond = stats.drawsPerSecond.toFixed(1);
    if (o.debug) {
      console.log(`picture: ${stats.path} at ${stats.scale.toFixed(3)}x, ${stats.drawMs.toFixed(2)} ms per draw, ${stats.drawsPerSecond.toFixed(1)} draws/s`);
    }
    statsFrom = now;
    drawTotal = 0;
    draws = 0;
  };

  let frameCallback = 0;
  const onFrame = (now: number, meta: { rtpTimestamp?: number }) => {
    if (stopped) return;
    frameCallback = v.requestVideoFrameCallback!(onFrame);
    if (video.paused) return;
    presentedRtp = typeof meta?.rtpTimestamp === "number" ? meta.rtpTimestamp >>> 0 : null;
    if (layoutDue) layout();
    if (!placement) return;
    drawOnce(true, presentedRtp, now);
  };
  if (hasFrameCallbacks) frameCallback = v.requestVideoFrameCallback!(onFrame);

  let animation = 0;
  const onAnimation = () => {
    if (stopped) return;
    animation = requestAnimationFrame(onAnimation);
    const now = performance.now();
    const z = o.zoom();
    const e = o.exactScale();
    const size = `${video.videoWidth}x${video.videoHeight}`;
    if (z !== zoom || e !== exact || size !== videoSize) layoutDue = true;
    zoom = z;
    exact = e;
    videoSize = size;
    if (layoutDue) layout();
    if (firstDrawPending || forceDraw) drawOnce(true, presentedRtp);
    else if (!hasFrameCallbacks || now - lastDrawAt > stalledMs) {
      const f = tiles.fence;
      drawOnce(true, f && presentedRtp !== null && f.rtp === presentedRtp ? presentedRtp : null);
    } else if (changed) drawOnce(false, lastDrawnRtp);
    report(now);
  };
  animation = requestAnimationFrame(onAnimation);

  const markLayout = () => void (layoutDue = true);
  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(markLayout) : null;
  resize?.observe(container);
  window.addEventListener("resize", markLayout);
  video.addEventListener("resize", markLayout);
  let media: MediaQueryList | null = null;
  const armRatio = () => {
    media?.removeEventListener("change", onRatio);
    media = typeof matchMedia === "function" ? matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`) : null;
    media?.addEventListener("change", onRatio);
  };
  const onRatio = () => {
    layoutDue = true;
    armRatio();
  };
  armRatio();
  const onVisible = () => {
    if (document.visibilityState !== "visible") return;
    layoutDue = true;
    forceDraw = true;
  };
  document.addEventListener("visibilitychange", onVisible);
  const layoutTimer = setInterval(markLayout, layoutEveryMs);
  const offFence = tiles.on("fence", () => {
    if (!lastCovered && tiles.covers(lastDrawnRtp)) forceDraw = true;
  });
  const stopAnswering = answerPictureRect(video, () => {
    if (!placement || canvas.style.display === "none") return null;
    const box = canvas.getBoundingClientRect();
    const sx = box.width / placement.backingWidth;
    const sy = box.height / placement.backingHeight;
    return { left: box.left + placement.x * sx, top: box.top + placement.y * sy, width: placement.w * sx, height: placement.h * sy };
  });

  return {
    kind: r.kind,
    get path() {
      return placement ? renderPath(placement, r.kind) : r.kind === "webgl" ? "webgl-bicubic" : "2d";
    },
    get keeperPath() {
      return keeperPath(placement, r.kind);
    },
    get stats() {
      return stats;
    },
    get lastDrawnRtp() {
      return lastDrawnRtp;
    },
    get placement() {
      return placement;
    },
    stop() {
      if (stopped) return;
      stopped = true;
      cancelAnimationFrame(animation);
      if (hasFrameCallbacks) v.cancelVideoFrameCallback?.(frameCallback);
      resize?.disconnect();
      window.removeEventListener("resize", markLayout);
      video.removeEventListener("resize", markLayout);
      media?.removeEventListener("change", onRatio);
      document.removeEventListener("visibilitychange", onVisible);
      clearInterval(layoutTimer);
      offFence();
      stopAnswering();
      r.dispose();
      canvas.style.display = "none";
      delete canvas.dataset.lossless;
    },
  };
}
