// A measuring hook for end-to-end tests: injects one move or key press, and times the input
// event, the "input" message and the host's answer on the picture. It exists only when switched
// on and changes nothing else.
import { moveEventType } from "../input/coords";
import type { PicturePlacement } from "../render/placement";
import { pictureRect } from "../render/playback";

export type ProbeMode = "video" | "canvas";
type ColourClass = "marker" | "key-on" | "key-off";

export interface FrameRecord {
  now: number;
  at: number;
  presentedFrames: number;
  mediaTime: number;
  presentationTime: number;
  expectedDisplayTime: number;
  width: number;
  height: number;
  receiveTime: number | null;
  captureTime: number | null;
  rtpTimestamp: number | null;
  processingDuration: number | null;
}

export interface LatencyProbeRecord {
  kind: "move" | "key";
  x: number;
  y: number;
  expect: ColourClass;
  via: "dom" | "external";
  timeOrigin: number;
  wallOffset: number;
  dispatchAt: number;
  eventTimeStamp: number | null;
  eventSeenAt: number | null;
  sentAt: number | null;
  sent: string | null;
  detection: null | {
    via: "video" | "canvas";
    rgb: [number, number, number];
    frame: FrameRecord | null;
    frameNow: number | null;
    drawnAt: number;
    nextFrame: number | null;
    framesSinceSend: number;
  };
  frames: FrameRecord[];
  timedOut: boolean;
}

export interface RunOptions {
  kind: "move" | "key";
  x?: number;
  y?: number;
  keyOn?: boolean;
  via?: "dom" | "external";
  timeoutMs?: number;
}

export const referenceWidth = 1920;
export const referenceHeight = 1080;
export const keySquare = Object.freeze({ x: 176, y: 976, w: 48, h: 48 });

export function colourClass([r, g, b]: [number, number, number]): ColourClass | null {
  if (r > 160 && g < 100 && b > 160) return "marker";
  if (r > 160 && g > 160 && b < 100) return "key-on";
  if (r < 80 && g < 80 && b < 80) return "key-off";
  return null;
}

export function probeSwitchOn(search: string, storage: Pick<Storage, "getItem"> | null): boolean {
  const q = new URLSearchParams(search).get("latencyProbe");
  if (q !== null) return q === "1";
  try {
    return storage?.getItem("quorvane_latencyProbe") === "1";
  } catch {
    return false;
  }
}

/** The point of the reference frame on a drawn picture rectangle, in buffer pixels. */
export function pointInPicture(p: Pick<PicturePlacement, "x" | "y" | "w" | "h">, px: number, py: number): { x: number; y: number } {
  return { x: Math.floor(p.x + ((px + 0.5) * p.w) / referenceWidth), y: Math.floor(p.y + ((py + 0.5) * p.h) / referenceHeight) };
}

const finiteOrNull = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

interface OpenRun {
  record: LatencyProbeRecord;
  resolve: (r: LatencyProbeRecord) => void;
  timer: ReturnType<typeof setTimeout>;
  detected: boolean;
}

export interface ProbeDraw {
  canvas: HTMLCanvasElement;
  kind: "webgl" | "2d";
  placement: PicturePlacement;
  frameNow: number | null;
}

class LatencyProbe {
  mode: ProbeMode = "canvas";
  video: HTMLVideoElement | null = null;
  frames: FrameRecord[] = [];
  open: OpenRun | null = null;
  private frameHandle = 0;
  private readonly scratch = document.createElement("canvas");

  readonly api = {
    get mode() {
      return probe.mode;
    },
    run: (o: RunOptions) => this.run(o),
    pointFor: (x: number, y: number) => this.pointFor(x, y),
    keySquare,
    get recentFrames() {
      return probe.frames.slice(-10);
    },
  };

  install(video: HTMLVideoElement, mode: ProbeMode): () => void {
    this.stopFrames();
    this.video = video;
    this.mode = mode;
    const v = video as HTMLVideoElement & { requestVideoFrameCallback?: (cb: (now: number, meta: Record<string, unknown>) => void) => number };
    const onFrame = (now: number, meta: Record<string, unknown>) => {
      if (this.video !== video) return;
      this.frameHandle = v.requestVideoFrameCallback!(onFrame);
      this.noteFrame(now, meta);
    };
    if (typeof v.requestVideoFrameCallback === "function") this.frameHandle = v.requestVideoFrameCallback(onFrame);
    return () => {
      if (this.video === video) this.stopFrames();
    };
  }

  private stopFrames(): void {
    const v = this.video as (HTMLVideoElement & { cancelVideoFrameCallback?: (id: number) => void }) | null;
    v?.cancelVideoFrameCallback?.(this.frameHandle);
    this.video = null;
  }

  pointFor(x: number, y: number): { x: number; y: number } | null {
    if (!this.video) return null;
    const r = pictureRect(this.video);
    if (!(r.width > 0 && r.height > 0)) return null;
    return { x: r.left + ((x + 0.5) * r.width) / referenceWidth, y: r.top + ((y + 0.5) * r.height) / referenceHeight };
  }

  run(o: RunOptions): Promise<LatencyProbeRecord> {
    if (this.open) return Promise.reject(new Error("a probe is already waiting"));
    const video = this.video;
    if (!video) return Promise.reject(new Error("no video yet"));
    const key = o.kind === "key";
    const x = key ? keySquare.x + keySquare.w / 2 : Math.round(o.x ?? 960);
    const y = key ? keySquare.y + keySquare.h / 2 : Math.round(o.y ?? 540);
    const now = performance.now();
    const record: LatencyProbeRecord = {
      kind: o.kind, x, y, expect: key ? (o.keyOn === false ? "key-off" : "key-on") : "marker", via: o.via ?? "dom",
      timeOrigin: performance.timeOrigin, wallOffset: Date.now() - (performance.timeOrigin + now), dispatchAt: now,
      eventTimeStamp: null, eventSeenAt: null, sentAt: null, sent: null, detection: null, frames: [], timedOut: false,
    };
    return new Promise((resolve) => {
      const finish = () => {
        this.open = null;
        resolve(record);
      };
      const timer = setTimeout(() => {
        record.timedOut = true;
        finish();
      }, o.timeoutMs ?? 3_000);
      this.open = { record, resolve: () => finish(), timer, detected: false };
      if (record.via === "external") return;
      if (key) {
        for (const type of ["keydown", "keyup"]) video.dispatchEvent(new KeyboardEvent(type, { key: "a", code: "KeyA", bubbles: true, cancelable: true }));
        return;
      }
      const at = this.pointFor(x, y);
      if (!at) {
        clearTimeout(timer);
        record.timedOut = true;
        finish();
        return;
      }
      video.dispatchEvent(new PointerEvent(moveEventType(video), { clientX: at.x, clientY: at.y, pointerType: "mouse", isPrimary: true, bubbles: true, cancelable: true }));
    });
  }

  noteEvent(e: Event): void {
    const r = this.open?.record;
    if (!r || r.eventSeenAt !== null) return;
    const isKey = e.type === "keydown";
    if ((r.kind === "key") !== isKey) return;
    r.eventSeenAt = performance.now();
    r.eventTimeStamp = e.timeStamp;
  }

  noteSend(label: string, data: unknown): void {
    const r = this.open?.record;
    if (!r || r.sentAt !== null || label !== "input" || typeof data !== "string") return;
    if (!data.includes(r.kind === "move" ? '"MouseMove"' : '"KeyDown"')) return;
    r.sentAt = performance.now();
    r.sent = data;
  }

  private noteFrame(now: number, meta: Record<string, unknown>): void {
    const num = (k: string) => (typeof meta[k] === "number" ? (meta[k] as number) : 0);
    const frame: FrameRecord = {
      now, at: performance.now(), presentedFrames: num("presentedFrames"), mediaTime: num("mediaTime"),
      presentationTime: num("presentationTime"), expectedDisplayTime: num("expectedDisplayTime"), width: num("width"), height: num("height"),
      receiveTime: finiteOrNull(meta.receiveTime), captureTime: finiteOrNull(meta.captureTime),
      rtpTimestamp: finiteOrNull(meta.rtpTimestamp), processingDuration: finiteOrNull(meta.processingDuration),
    };
    this.frames.push(frame);
    if (this.frames.length > 240) this.frames.shift();
    const open = this.open;
    if (!open || open.record.sentAt === null || open.detected) return;
    open.record.frames.push(frame);
    if (this.mode !== "video" || !this.video) return;
    const v = this.video;
    if (!v.videoWidth) return;
    const px = Math.floor((open.record.x * v.videoWidth) / referenceWidth);
    const py = Math.floor((open.record.y * v.videoHeight) / referenceHeight);
    this.scratch.width = this.scratch.height = 1;
    const ctx = this.scratch.getContext("2d", { willReadFrequently: true });
    if (!ctx) return;
    try {
      ctx.drawImage(v, px, py, 1, 1, 0, 0, 1, 1);
      const d = ctx.getImageData(0, 0, 1, 1).data;
      this.check([d[0], d[1], d[2]], "video", frame, now);
    } catch {
      // The next frame tries again.
    }
  }

  noteDraw(draw: ProbeDraw): void {
    const open = this.open;
    if (!open || open.record.sentAt === null || open.detected || this.mode !== "canvas") return;
    const { x, y } = pointInPicture(draw.placement, open.record.x, open.record.y);
    let rgb: [number, number, number] | null = null;
    try {
      if (draw.kind === "webgl") {
        const gl = draw.canvas.getContext("webgl2");
        if (gl) {
          const px = new Uint8Array(4);
          gl.readPixels(x, draw.placement.backingHeight - 1 - y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
          rgb = [px[0], px[1], px[2]];
        }
      } else {
        const d = draw.canvas.getContext("2d")?.getImageData(x, y, 1, 1).data;
        if (d) rgb = [d[0], d[1], d[2]];
      }
    } catch {
      rgb = null;
    }
    if (!rgb) return;
    const frame = draw.frameNow !== null ? (this.frames.find((f) => f.now === draw.frameNow) ?? null) : null;
    this.check(rgb, "canvas", frame, draw.frameNow);
  }

  private check(rgb: [number, number, number], via: "video" | "canvas", frame: FrameRecord | null, frameNow: number | null): void {
    const open = this.open;
    if (!open || colourClass(rgb) !== open.record.expect) return;
    open.detected = true;
    clearTimeout(open.timer);
    const drawnAt = performance.now();
    const r = open.record;
    r.detection = { via, rgb, frame, frameNow, drawnAt, nextFrame: null, framesSinceSend: r.frames.length };
    const after = (frameNow ?? drawnAt) + 0.5;
    const wait = (t: number) => {
      if (t <= after) {
        requestAnimationFrame(wait);
        return;
      }
      r.detection!.nextFrame = t;
      r.detection!.frame ??= [...this.frames].reverse().find((f) => f.now <= (frameNow ?? drawnAt)) ?? null;
      open.resolve(r);
    };
    requestAnimationFrame(wait);
  }
}

let probe: LatencyProbe;
let hooked = false;

function hookOnce(): void {
  if (hooked) return;
  hooked = true;
  const p = probe;
  const move = moveEventType(document.createElement("video"));
  window.addEventListener(move, (e) => p.noteEvent(e), true);
  window.addEventListener("keydown", (e) => p.noteEvent(e), true);
  const proto = globalThis.RTCDataChannel?.prototype;
  if (proto) {
    const send = proto.send;
    proto.send = function (this: RTCDataChannel, data: never) {
      p.noteSend(this.label, data);
      return send.call(this, data);
    } as typeof proto.send;
  }
  (window as unknown as Record<string, unknown>).__quorvaneLatencyProbe = p.api;
}

let switchOn: boolean | null = null;

export function latencyProbeOn(): boolean {
  if (switchOn === null) {
    let storage: Pick<Storage, "getItem"> | null = null;
    try {
      storage = globalThis.localStorage ?? null;
    } catch {
      storage = null;
    }
    switchOn = probeSwitchOn(globalThis.location?.search ?? "", storage);
  }
  return switchOn;
}

/** Makes this video element the probed one; nothing when the probe is off. */
export function installLatencyProbe(video: HTMLVideoElement, mode: ProbeMode): () => void {
  if (!latencyProbeOn()) return () => {};
  probe ??= new LatencyProbe();
  hookOnce();
  return probe.install(video, mode);
}

/** The picture loop's hand-off of each successful draw. */
export function probeDrawn(draw: ProbeDraw): void {
  if (switchOn && probe) probe.noteDraw(draw);
}

/** For tests: forget the switch so that it is read again. */
export function resetProbeSwitchForTests(): void {
  switchOn = null;
}
