// The viewer page against a real host: the session and its screen mounted as the root mounts
// them, and a window.viewer object the node side drives and reads.
import { startTransition } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ViewerSession, type ViewerSessionOptions } from "../../../desktop/ui/src/viewer/session";
import { SessionScreen } from "../../../desktop/ui/src/viewer/screen/SessionScreen";
import { pictureRect } from "../../../desktop/ui/src/viewer/render/playback";
import styles from "../../../desktop/ui/src/styles.css";
import { isLanguage, lookup, storedLanguage, type LanguageCode } from "../../../desktop/ui/src/i18n/catalogue";
import { nativeFromWindow } from "../../../desktop/ui/src/native";
import { logUiEvent, windowStateNote } from "../../../desktop/ui/src/root/actions";
import { ConnectionSummary } from "../../../desktop/ui/src/viewer/healthTexts";
import { accountAccessSecret, deriveAccountKeys } from "../../../desktop/ui/src/account/keys";
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";

const style = document.createElement("style");
style.textContent = styles;
document.head.append(style);

interface Opened {
  s: ViewerSession;
  root: Root;
  events: string[];
  statuses: string[];
  sent: string[];
  received: string[];
  cursorMessages: number;
  rootsSeen: number;
  verifiedAtStart: boolean;
  ops: string[];
  render(language?: string): void;
}

/** The screen's text function: the catalogue's in a language, "default" for the stored one, else the keys (English fallbacks). */
function textsFor(language?: string): (key: string) => string {
  if (language === "default") return (k) => lookup(storedLanguage(), k);
  if (isLanguage(language)) return (k) => lookup(language as LanguageCode, k);
  return (k) => k;
}

let current: Opened | null = null;

// Inside the program the screen's reports, the session's phases and the connection summary go
// to the native log as the root sends them; in a browser these calls fail quietly.
const native = nativeFromWindow();
const log = (failed: boolean, message: string) => logUiEvent(native, "viewer", failed, message);

// The page's peer connections, watched for the timing marks of the open session.
let markPeer: ((pc: RTCPeerConnection) => void) | null = null;
const PlatformPeer = window.RTCPeerConnection;
window.RTCPeerConnection = class extends PlatformPeer {
  constructor(config?: RTCConfiguration) {
    super(config);
    markPeer?.(this);
  }
} as typeof RTCPeerConnection;
// The signaling sockets the open session made.
let sockets = 0;
const PlatformSocket = window.WebSocket;
window.WebSocket = class extends PlatformSocket {
  constructor(url: string | URL, protocols?: string | string[]) {
    super(url, protocols);
    sockets++;
  }
} as typeof WebSocket;
// Where a connection's time goes: each status text and step, first time seen, ms from `open`.
let timing: { firstFrameMs: number | null; presented: number; statsTicks: number[]; marks: Record<string, number> } = { firstFrameMs: null, presented: 0, statsTicks: [], marks: {} };

/** The receiver's video counters, as Chromium reports them. */
async function rtpCounts(): Promise<Record<string, number>> {
  const out: Record<string, number> = {};
  const report = await current?.s.pc?.getStats();
  report?.forEach((r) => {
    if (r.type === "inbound-rtp" && r.kind === "video") {
      for (const k of ["framesDecoded", "pliCount", "firCount", "nackCount", "packetsLost", "freezeCount", "keyFramesDecoded"]) out[k] = r[k] ?? 0;
    }
  });
  return out;
}

/** Each data channel's message counters as the browser keeps them: which end a message was lost at. */
async function channelCounts(): Promise<Array<Record<string, unknown>>> {
  const out: Array<Record<string, unknown>> = [];
  const pc = current?.s.pc;
  const held = (label: string) => (label === "control" ? current?.s.controlChannel : label === "input" ? current?.s.inputChannel : null)?.bufferedAmount;
  (await pc?.getStats())?.forEach((r) => {
    if (r.type === "data-channel") out.push({ label: r.label, state: r.state, sent: r.messagesSent, received: r.messagesReceived, buffered: held(r.label) ?? null });
    if (r.type === "transport") out.push({ transport: r.dtlsState, packetsSent: r.packetsSent, packetsReceived: r.packetsReceived });
  });
  out.push({ sctp: pc?.sctp?.state ?? null });
  return out;
}

/** The viewer's end of the nominated candidate pair: address and port. */
async function localPath(): Promise<{ address: string; port: number } | null> {
  const report = await current?.s.pc?.getStats();
  if (!report) return null;
  let pairId: string | null = null;
  report.forEach((r) => {
    if (r.type === "transport" && r.selectedCandidatePairId) pairId = r.selectedCandidatePairId;
  });
  const pair = pairId ? report.get(pairId) : null;
  const local = pair ? report.get(pair.localCandidateId) : null;
  return local ? { address: local.address, port: local.port } : null;
}

async function framesDecoded(): Promise<number> {
  let n = 0;
  const report = await current?.s.pc?.getStats();
  report?.forEach((r) => {
    if (r.type === "inbound-rtp" && r.kind === "video") n = r.framesDecoded ?? 0;
  });
  return n;
}

function open(options: Partial<ViewerSessionOptions> & { signalUrl: string; targetId: string }) {
  close();
  // `defaultIce` leaves the ICE servers to the session's own discovery.
  const { defaultIce, lang, ...rest } = options as typeof options & { defaultIce?: boolean; lang?: string };
  const s = new ViewerSession({ ...(defaultIce ? {} : { iceServers: [] }), ...rest });
  const t0 = performance.now();
  timing = { firstFrameMs: null, presented: 0, statsTicks: [], marks: {} };
  sockets = 0;
  const t = timing;
  const mark = (name: string) => (t.marks[name] ??= performance.now() - t0);
  s.on("status", (text: string) => mark(text));
  s.on("stream", () => mark("stream"));
  s.on("control", (m: { type: string }) => mark(`control ${m.type}`));
  markPeer = (pc) => {
    mark("peer connection made");
    pc.addEventListener("connectionstatechange", () => mark(`pc ${pc.connectionState}`));
    pc.addEventListener("icegatheringstatechange", () => mark(`gathering ${pc.iceGatheringState}`));
  };
  let lastTick = 0;
  s.on("stats", () => {
    const now = performance.now();
    if (lastTick) t.statsTicks.push(now - lastTick);
    lastTick = now;
  });
  // The first frame the page presents, from the call that starts connecting.
  const watchFirstFrame = () => {
    const v = document.querySelector<HTMLVideoElement>(".session-picture video");
    if (current?.s !== s) return;
    if (v) {
      v.addEventListener("loadeddata", () => mark("loadeddata"), { once: true });
      // Every frame the page presents is counted from the first on.
      const present = () => v.requestVideoFrameCallback(() => {
        t.firstFrameMs ??= performance.now() - t0;
        t.presented++;
        if (current?.s === s) present();
      });
      present();
    }
    else requestAnimationFrame(watchFirstFrame);
  };
  requestAnimationFrame(watchFirstFrame);
  const o: Opened = { s, root: null as unknown as Root, events: [], statuses: [], sent: [], received: [], cursorMessages: 0, rootsSeen: 0, verifiedAtStart: s.verified, ops: [], render: () => {} };
  // What the page sends on each channel, by message type, for the exchange's order.
  const sendOn = s.sendOn.bind(s);
  s.sendOn = (channel: RTCDataChannel, message: unknown) => {
    o.sent.push(`${channel.label}:${(message as { type?: string }).type}`);
    sendOn(channel, message);
  };
  s.on("status", (t: string) => o.statuses.push(t));
  s.on("stream", () => o.events.push(`stream verified=${s.verified}`));
  s.on("control", (m: { type: string }) => {
    o.received.push(m.type);
    if (m.type.startsWith("Cursor")) o.cursorMessages++;
  });
  s.on("files", (f: { on(e: string, l: () => void): void; roots: unknown[] }) => {
    if (f.roots.length) o.rootsSeen++;
    f.on("roots", () => o.rootsSeen++);
  });
  s.on("ended", (reason: string) => o.events.push(`ended ${reason}`));
  s.on("phase", (phase: string, status: string) => log(phase === "failed", `session ${phase}: ${status}`));
  const summary = new ConnectionSummary();
  s.on("stats", () => {
    const text = summary.next(s.stats, Date.now());
    if (text) log(false, text);
  });
  // The tile operations as they apply, for a failure's detail.
  s.tiles.on("op", (op: { kind: string; rect?: { x: number; y: number; w: number; h: number } }) => {
    const r = op.rect;
    o.ops.push(r ? `${op.kind} ${r.x},${r.y} ${r.w}x${r.h}` : op.kind);
    if (o.ops.length > 400) o.ops.splice(0, 100);
  });
  const host = document.getElementById("app")!;
  o.root = createRoot(host);
  o.render = (language) => o.root.render(
    <SessionScreen session={s} remoteName={s.targetId} onDisconnect={() => s.disconnect()} t={textsFor(language)}
      onPlaybackChange={(p) => log(false, `picture: page ${p.page}, ${p.paused ? "paused" : "playing"}${p.held ? ` (${p.held})` : ""}, ${p.render}`)}
      onPointerEvent={(text, failed) => log(failed, text)}
      windowOffScreen={native.insideProgram ? async () => (await windowStateNote(native)) ?? null : undefined}
      localNetwork={native.insideProgram ? () => native.invoke("local_network") as never : undefined}
      onNetworkEvent={(message, failed) => log(failed, message)} />,
  );
  // As the program's main window shows a new session's screen: in slices, beside the connect.
  startTransition(() => o.render(lang));
  current = o;
  void s.connect().catch(() => {});
}

function close() {
  if (!current) return;
  current.s.disconnect();
  current.root.unmount();
  current = null;
}

// The receiver's sync and queue state, read past its typing, for a failure's detail.
function tileInner(t: unknown) {
  const r = t as { syncNext: number; syncAhead: Set<number>; fencesWaiting: unknown[]; resetSync: number | null; lastSeq: number | null;
    queue: Array<{ seq: number; after: number; state: string; received: number; parts: number }>; windows: unknown[]; width: number; height: number };
  return {
    syncNext: r.syncNext, ahead: [...r.syncAhead].slice(0, 8), aheadCount: r.syncAhead.size, fencesWaiting: r.fencesWaiting.slice(-3),
    resetSync: r.resetSync, lastSeq: r.lastSeq, size: [r.width, r.height], windows: r.windows.slice(-3),
    queue: r.queue.slice(0, 4).map((u) => ({ seq: u.seq, after: u.after, state: u.state, got: `${u.received}/${u.parts}` })),
  };
}

function boxOf(e: Element) {
  const r = e.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

const textOf = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null;

/** What the person sees of the screen's chrome: cursor, host pointer, bar, banners, texts. */
function screenState() {
  const video = document.querySelector<HTMLVideoElement>(".session-picture video");
  const overlay = document.querySelector<HTMLElement>(".host-pointer");
  const root = document.querySelector(".session-screen");
  return {
    cursor: video?.style.cursor ?? null,
    overlay: overlay ? { left: overlay.style.left, top: overlay.style.top, image: overlay.querySelector("img")?.getAttribute("src") ?? null, arrow: Boolean(overlay.querySelector(".pointer-arrow")) } : null,
    controlsHidden: root?.classList.contains("controls-hidden") ?? null,
    fullscreen: document.fullscreenElement === root && root !== null,
    status: textOf(".session-status"),
    banner: textOf(".session-banner"),
    fpsTitle: document.querySelector(".session-bar .fps")?.getAttribute("title") ?? null,
    bar: {
      end: textOf(".session-bar .l-end"), control: textOf(".session-bar .l-modes"), send: textOf(".session-bar .l-send"),
      pointer: textOf(".session-bar .l-pointer"), windows: [...document.querySelectorAll(".session-bar button")].find((b) => b.getAttribute("title")?.startsWith("Share a single"))?.textContent?.trim() ?? null,
    },
  };
}

/** Texts of the catalogue for the test to compare with what shows. */
const texts = (language: string, keys: string[]) => Object.fromEntries(keys.map((k) => [k, textsFor(language)(k)]));

function state() {
  const o = current;
  if (!o) return null;
  const s = o.s;
  const video = document.querySelector<HTMLVideoElement>(".session-picture video");
  const canvas = document.querySelector<HTMLCanvasElement>(".session-canvas");
  return {
    phase: s.phase,
    status: s.status,
    errorCode: s.errorCode,
    verified: s.verified,
    verifiedAtStart: o.verifiedAtStart,
    statuses: o.statuses,
    events: o.events,
    sent: o.sent,
    received: o.received,
    platform: s.hello?.platform ?? null,
    permissions: s.permissions,
    stats: {
      fps: s.stats.fps, width: s.stats.width, height: s.stats.height, hostFps: s.stats.hostFps, candidateType: s.stats.candidateType,
      hostTargetKbps: s.stats.hostTargetKbps ?? null, hostMaxKbps: s.stats.hostMaxKbps ?? null, hostAdaptive: s.stats.hostAdaptive ?? null,
      hostEncoderName: s.stats.hostEncoderName ?? null, hostVideoError: s.stats.hostVideoError ?? null, hostKeyframeRequests: s.stats.hostKeyframeRequests ?? null,
    },
    showsLossless: s.showsLossless,
    displays: (s.hello?.displays ?? []).map((d) => ({ id: d.id, name: d.name, width: d.width, height: d.height })),
    activeDisplay: s.hello?.active_display ?? null,
    barFps: document.querySelector(".session-bar .fps")?.textContent?.trim() ?? null,
    tileChannels: Object.entries(s.tileChannels).map(([k, c]) => `${k}:${c?.readyState}`),
    tiles: { epoch: s.tiles.epoch, fence: s.tiles.fence, pending: s.tiles.pending, retained: s.tiles.retained, bytes: s.tiles.bytesReceived, applied: s.tiles.updatesApplied, dropped: s.tiles.updatesDropped, covered: s.tiles.coveredPixels, inner: tileInner(s.tiles) },
    cursorMessages: o.cursorMessages,
    pointer: s.pointer,
    roots: o.rootsSeen,
    ops: o.ops,
    video: video ? { w: video.videoWidth, h: video.videoHeight, rect: pictureRect(video) } : null,
    canvas: canvas ? { ...canvas.dataset, display: canvas.style.display, box: boxOf(canvas), buffer: [canvas.width, canvas.height] } : null,
    screen: screenState(),
    ratio: window.devicePixelRatio,
    videoPaused: video?.paused ?? null,
    authKind: s.authKindInUse,
    sockets,
    insideProgram: native.insideProgram,
  };
}

/** Seeded bytes, the same on both sides of an upload. */
function seeded(size: number, seed: number): Uint8Array {
  const out = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 255;
  }
  return out;
}

/** A download through the session's files client; the SHA-256 of what arrived. */
async function download(remotePath: string) {
  const files = current?.s.files;
  if (!files) throw new Error("no files channel");
  const parts: Uint8Array[] = [];
  const item = await files.download(remotePath, { write: async (b) => void parts.push(b.slice()), finish: async () => {}, abort: async () => {} });
  const hash = sha256.create();
  let size = 0;
  for (const p of parts) {
    hash.update(p);
    size += p.length;
  }
  return { status: item.status, error: item.error ?? null, size, sha256: bytesToHex(hash.digest()) };
}

async function upload(remotePath: string, size: number, seed: number) {
  const files = current?.s.files;
  if (!files) throw new Error("no files channel");
  const bytes = seeded(size, seed);
  const item = await files.upload({ name: remotePath.split("/").pop()!, size, read: async (o, n) => bytes.subarray(o, o + n) }, remotePath);
  return { status: item.status, error: item.error ?? null, sha256: bytesToHex(sha256(bytes)) };
}

/** An account's auth key and its secret for one computer, derived as the account client derives them. */
async function account(email: string, password: string, deviceId: string) {
  const derived = await deriveAccountKeys(email, password);
  return { authKey: derived.authKey, secret: await accountAccessSecret(derived.keys, deviceId) };
}

(window as unknown as Record<string, unknown>).viewer = { open, close, state, callSignal: (data: unknown) => current?.s.sendControl({ type: "CallSignal", payload: { data } } as never), download, upload, disconnect: () => current?.s.disconnect(), input: (e: unknown) => current?.s.sendInput(e as never), timing: () => timing, framesDecoded, rtpCounts, channelCounts, localPath,
  language: (code: string) => current?.render(code), texts, account };
