// The viewer end of one connection: signaling, the answer to the host's offer, the host's data
// channels, the code proof, and everything carried on "control" and "input" until one side ends.
import type { SessionPermissions } from "../native/types";
import { channelLabels, defaultIceServers, defaultPermissions, digitsOnly, type IceServerRecord } from "./constants";
import { Emitter } from "./emitter";
import { FilesClient } from "./filesClient";
import {
  applyIceServers,
  createPeerConnection,
  iceFromSignalingOr,
  normalizeIceServers,
  normalizeRemoteCandidate,
  rememberingIceSource,
  toRtcIceServers,
  type IceSource,
  type PeerConnectionFactory,
} from "./ice";
import { installInputCapture, type InputCaptureInstaller } from "./input";
import type { AuthKind, ControlOut, HelloPayload, InputEvent, SignalingMessage } from "./messages";
import { payloadOf, textField } from "./messages";
import { guessAuthKind, trimWhiteSpace, type ViewerKeyExchange } from "./pake";
import { PointerTracker, type PointerState } from "./pointer";
import { isRefused, recordRefusal } from "./refusals";
import { handleControl, prepareExchange, startAuth, type AuthOutcome } from "./sessionAuth";
import { ViewerSignaling, type WebSocketFactory } from "./signaling";
import { computePoll, emptyStats, freshTotals, readReception, type PollTotals, type ViewerStats } from "./stats";
import { TileReceiver } from "./tiles";

export type Phase = "idle" | "signaling" | "waiting-approval" | "negotiating" | "connected" | "ended" | "failed";

export interface ViewerSessionOptions {
  signalUrl: string;
  targetId: string;
  pin?: string;
  secretKind?: "pin" | "unattended" | "help";
  accountSecret?: string;
  accountToken?: string;
  callerName?: string;
  sessionKind?: string;
  withoutAccount?: "end";
  iceServers?: IceServerRecord[];
  discoverIce?: boolean;
  proofTimeoutMs?: number;
  /** Stand-ins for the platform's classes and the input capture, for tests. */
  webSocketClass?: WebSocketFactory;
  peerConnectionClass?: PeerConnectionFactory;
  inputCapture?: InputCaptureInstaller;
}

export interface ResolutionRecord {
  supported: boolean;
  active: boolean;
  reason?: string;
  scale?: number;
}

export const approvalTimeoutMs = 95_000;
export const proofTimeoutMs = 30_000;
export const disconnectedGraceMs = 10_000;
export const statsPeriodMs = 1_000;

const finalPhases: readonly Phase[] = ["connected", "ended", "failed"];

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
}

export class ViewerSession extends Emitter {
  readonly targetId: string;
  phase: Phase = "idle";
  status = "";
  hello: HelloPayload | null = null;
  errorCode: string | null = null;
  permissions: SessionPermissions = { ...defaultPermissions };
  stream: MediaStream | null = null;
  files: FilesClient | null = null;
  resolution: ResolutionRecord | null = null;
  readonly tiles = new TileReceiver();
  stats: ViewerStats = emptyStats();
  verified: boolean;
  authKindInUse: AuthKind;

  // Internal state; the key-exchange helpers in sessionAuth.ts read and write it too.
  readonly options: ViewerSessionOptions;
  signaling: ViewerSignaling | null = null;
  pc: RTCPeerConnection | null = null;
  controlChannel: RTCDataChannel | null = null;
  inputChannel: RTCDataChannel | null = null;
  tileChannels: Partial<Record<"tiles" | "tiles-sync", RTCDataChannel>> = {};
  exchange: ViewerKeyExchange | null = null;
  /** Built ahead of the control channel for the attempt's kind and secret; taken by `startAuth`. */
  preparedExchange: ViewerKeyExchange | null = null;
  secret: string;
  readonly fallback: { kind: AuthKind; secret: string };
  hostProved = false;
  pcConnected = false;
  heldStream: MediaStream | null = null;
  heldFiles: FilesClient | null = null;
  pendingCandidates: RTCIceCandidateInit[] = [];
  haveRemote = false;
  attempt = 0;
  approvalTimer: ReturnType<typeof setTimeout> | null = null;
  proofTimer: ReturnType<typeof setTimeout> | null = null;
  sendCheckTimer: ReturnType<typeof setTimeout> | null = null;
  statsTimer: ReturnType<typeof setInterval> | null = null;
  disconnectTimer: ReturnType<typeof setTimeout> | null = null;
  hostStats: Record<string, unknown> | null = null;
  showsPointer = false;
  showsLossless = false;
  declaredCapabilities: string | null = null;
  lastViewerResolution: { key: string; adapt: boolean } | null = null;
  endedFlag = false;
  readonly pointerTracker = new PointerTracker();
  private readonly iceSource: IceSource;
  private pollTotals: PollTotals | null = null;
  private pollBusy = false;
  private detachInputFn: (() => void) | null = null;
  private signalingUp = false;

  constructor(options: ViewerSessionOptions) {
    super();
    this.options = options;
    this.targetId = digitsOnly(options.targetId);
    this.iceSource = rememberingIceSource(options.signalUrl);
    const guessed = guessAuthKind(options.pin);
    this.fallback = {
      kind: guessed === "prompt" ? "prompt" : (options.secretKind ?? guessed),
      secret: options.pin ?? "",
    };
    const account = trimWhiteSpace(options.accountSecret ?? "");
    if (account !== "" && !isRefused(this.targetId, options.accountSecret!)) {
      this.authKindInUse = "account";
      this.secret = options.accountSecret!;
    } else {
      this.authKindInUse = this.fallback.kind;
      this.secret = this.fallback.secret;
    }
    this.verified = this.authKindInUse === "prompt";
  }

  get canControl(): boolean {
    return this.permissions.keyboard_mouse;
  }

  get pointer(): PointerState {
    return this.pointerTracker.state;
  }

  get ended(): boolean {
    return this.endedFlag;
  }

  async connect(): Promise<void> {
    if (this.targetId.length < 6) throw new Error("Enter a valid device ID (at least 6 digits)");
    if (this.endedFlag) return;
    const attempt = this.attempt;
    this.setPhase("signaling", `Connecting to ${this.targetId}...`);
    // ICE discovery and the signaling socket run side by side, and the exchange's first message
    // is computed meanwhile: nothing reaches the server before the peer connection exists.
    const list = this.firstIceList();
    const signaling = new ViewerSignaling(this.options.signalUrl, this.options.webSocketClass);
    this.signaling = signaling;
    this.signalingUp = false;
    signaling.on("message", (m: SignalingMessage) => {
      if (attempt === this.attempt) void this.onSignal(m, attempt);
    });
    signaling.on("close", () => {
      // Before the socket opened, the failed connect below says why.
      if (attempt !== this.attempt || !this.signalingUp || finalPhases.includes(this.phase)) return;
      this.finish("Signaling connection closed before the session was established", true);
    });
    const opened = signaling.connect().then(
      () => null,
      (error: unknown) => ({ error }),
    );
    prepareExchange(this);
    const servers = await list;
    if (attempt !== this.attempt || this.endedFlag) return;
    let pc: RTCPeerConnection;
    try {
      pc = createPeerConnection(toRtcIceServers(servers), {}, this.options.peerConnectionClass);
    } catch (error) {
      // The session stays where it was; the socket opened for it goes.
      signaling.removeAll();
      signaling.close();
      if (this.signaling === signaling) this.signaling = null;
      throw error;
    }
    this.pc = pc;
    this.installPeerHandlers(pc, attempt);

    const failure = await opened;
    if (failure) {
      if (attempt !== this.attempt) return;
      const text = messageOf(failure.error) || "Could not reach the signaling server";
      this.finish(text, true);
      throw new Error(text);
    }
    if (attempt !== this.attempt || this.endedFlag) return;
    this.signalingUp = true;
    this.requestConnection();
  }

  disconnect(reason = "Disconnected by viewer"): void {
    if (this.controlChannel?.readyState === "open") this.sendOn(this.controlChannel, { type: "StopSession", payload: null });
    this.finish(reason, false);
  }

  selectDisplay(displayId: number): void {
    this.sendControl({ type: "SelectDisplay", payload: { display_id: displayId } });
  }

  selectWindow(windowId: number): void {
    this.sendControl({ type: "SelectWindow", payload: { window_id: windowId } });
  }

  refreshWindows(): void {
    this.sendControl({ type: "RefreshWindows", payload: null });
  }

  requestKeyframe(): void {
    this.sendControl({ type: "RequestKeyframe", payload: null });
  }

  setQuality(preset: string, adaptive?: boolean): void {
    const payload: { preset: { preset: string }; adaptive?: boolean } = { preset: { preset } };
    if (adaptive !== undefined) payload.adaptive = adaptive;
    this.sendControl({ type: "QualityChange", payload });
  }

  setViewerResolution(width: number, height: number, dpr: number, adapt: boolean): boolean {
    if (!this.resolution?.supported) return false;
    if (!adapt && !this.lastViewerResolution?.adapt) return false;
    const request = {
      width: Math.max(0, Math.trunc(width) || 0),
      height: Math.max(0, Math.trunc(height) || 0),
      dpr: Math.round(dpr * 1000) / 1000,
      adapt,
    };
    const key = JSON.stringify(request);
    if (key === this.lastViewerResolution?.key || !this.verified || this.controlChannel?.readyState !== "open") return false;
    this.sendControl({ type: "ViewerResolution", payload: request });
    this.lastViewerResolution = { key, adapt };
    return true;
  }

  sendInput(event: InputEvent): void {
    if (!this.verified || this.inputChannel?.readyState !== "open") return;
    this.sendOn(this.inputChannel, event);
    if (event.type === "MouseMove" || event.type === "MouseDown" || event.type === "MouseUp") {
      if (this.pointerTracker.noteLocalMove(event.payload.x, event.payload.y, Date.now())) {
        this.emit("pointer", this.pointerTracker.state);
      }
    }
  }

  sendSpecialKey(combo: string): void {
    this.sendInput({ type: "SpecialKey", payload: { combo } });
  }

  pasteText(text: string): void {
    if (text !== "") this.sendInput({ type: "ClipboardPaste", payload: { text } });
  }

  attachInput(element: HTMLElement, options: { enabled?: () => boolean; onHover?: (inside: boolean) => void; ignoreTouch?: boolean } = {}): () => void {
    this.detachInput();
    const install = this.options.inputCapture ?? installInputCapture;
    const detach = install(element, {
      send: (e) => this.sendInput(e),
      enabled: options.enabled ?? (() => this.canControl && this.phase === "connected"),
      onHover: options.onHover,
      ignoreTouch: options.ignoreTouch,
    });
    const once = () => {
      if (this.detachInputFn === once) this.detachInputFn = null;
      detach();
    };
    this.detachInputFn = once;
    return once;
  }

  /** Sends on "control" once verified; before that only the exchange's own messages and StopSession. */
  sendControl(message: ControlOut): void {
    const ch = this.controlChannel;
    if (ch?.readyState !== "open") return;
    const early = message.type === "AuthStart" || message.type === "AuthConfirm" || message.type === "StopSession";
    if (this.verified || early) this.sendOn(ch, message);
  }

  showPointer(): void {
    if (this.showsPointer) return;
    this.showsPointer = true;
    if (this.hello) this.declareCapabilities();
  }

  showLossless(): void {
    if (this.showsLossless) return;
    this.showsLossless = true;
    if (this.hello) this.declareCapabilities();
  }

  freshIceServers(): Promise<IceServerRecord[]> {
    return iceFromSignalingOr(this.signaling, () => this.firstIceList());
  }

  // ---- internals shared with sessionAuth.ts ----

  setPhase(phase: Phase, status: string): void {
    this.phase = phase;
    this.status = status;
    this.emit("phase", phase, status);
    this.emit("status", status);
  }

  sendOn(channel: RTCDataChannel, message: unknown): void {
    try {
      channel.send(JSON.stringify(message));
    } catch {
      // A channel that is closing refuses the write; its close ends things by itself.
    }
  }

  armProofTimer(): void {
    if (this.verified || this.proofTimer !== null) return;
    const attempt = this.attempt;
    this.proofTimer = setTimeout(() => {
      this.proofTimer = null;
      if (attempt !== this.attempt || this.verified || this.endedFlag) return;
      this.errorCode = "AUTH_FAILED";
      this.finish("The other computer did not prove it knows the code", true);
    }, this.options.proofTimeoutMs ?? proofTimeoutMs);
  }

  onVerified(): void {
    this.verified = true;
    this.clearTimer("proofTimer");
    if (this.heldStream) {
      this.stream = this.heldStream;
      this.heldStream = null;
      this.emit("stream", this.stream);
    }
    if (this.heldFiles) {
      this.files = this.heldFiles;
      this.heldFiles = null;
      this.emit("files", this.files);
    }
    if (this.pcConnected && this.phase !== "connected") this.enterConnected();
  }

  /** Switches to the code after the account way was refused, or fails without one. */
  onAuthOutcome(outcome: AuthOutcome): void {
    if (outcome.kind === "verified") this.onVerified();
    else if (outcome.kind === "failed") {
      this.errorCode = "AUTH_FAILED";
      this.finish(outcome.text, true);
    } else {
      if (this.endedFlag || this.authKindInUse !== "account") return;
      recordRefusal(this.targetId, this.secret);
      if (this.fallback.kind === "prompt") {
        this.errorCode = "ACCOUNT_AUTH_FAILED";
        this.finish("This computer is signed in to another account, or its owner turned off account access", true);
        return;
      }
      this.useFallback();
      this.dropConnection();
      this.connect().catch(() => {});
    }
  }

  declareCapabilities(): void {
    if (!this.showsPointer && !this.showsLossless) return;
    const record: { cursor: boolean; lossless?: true } = { cursor: this.showsPointer };
    if (this.showsLossless) record.lossless = true;
    const text = JSON.stringify(record);
    if (text === this.declaredCapabilities || !this.verified || this.controlChannel?.readyState !== "open") return;
    this.sendControl({ type: "ViewerCapabilities", payload: record });
    this.declaredCapabilities = text;
  }

  /** Ends once: timers stop, the host is told why, everything is closed. */
  finish(reason: string, failed: boolean): void {
    if (this.endedFlag) return;
    this.endedFlag = true;
    for (const t of ["approvalTimer", "proofTimer", "sendCheckTimer", "disconnectTimer"] as const) this.clearTimer(t);
    if (this.statsTimer !== null) clearInterval(this.statsTimer);
    this.statsTimer = null;
    this.detachInput();
    const signaling = this.signaling;
    if (signaling) {
      try {
        signaling.send({ type: "EndSession", payload: { target_id: this.targetId, reason } });
        signaling.close();
      } catch {
        // Ending goes on whatever the socket does.
      }
    }
    const pc = this.pc;
    this.pc = null;
    try {
      pc?.close();
    } catch {
      // Already closed.
    }
    this.tileChannels = {};
    this.tiles.clear();
    this.setPhase(failed ? "failed" : "ended", reason);
    if (failed) this.emit("error", reason);
    this.emit("ended", reason);
  }

  // ---- connection ----

  private firstIceList(): Promise<IceServerRecord[]> | IceServerRecord[] {
    if (this.options.iceServers) return this.options.iceServers;
    if (this.options.discoverIce === false) return [...defaultIceServers];
    return this.iceSource();
  }

  private useFallback(): void {
    this.authKindInUse = this.fallback.kind;
    this.secret = this.fallback.secret;
    this.verified = this.fallback.kind === "prompt";
    // The way in changed: what was prepared belongs to the old one.
    prepareExchange(this);
  }

  private requestConnection(): void {
    const payload: Record<string, string> = {
      target_id: this.targetId,
      pin: "",
      auth_kind: this.authKindInUse,
      caller_name: this.options.callerName ?? "Remote Viewer",
      session_kind: this.options.sessionKind ?? "desktop",
    };
    if (this.options.accountToken !== undefined) payload.token = this.options.accountToken;
    this.signaling?.send({ type: "ConnectToHost", payload });
    this.setPhase(
      "waiting-approval",
      this.authKindInUse === "prompt"
        ? "Waiting for the host to accept..."
        : "Waiting for the host (the person there may need to accept)...",
    );
    this.clearTimer("approvalTimer");
    this.approvalTimer = setTimeout(() => {
      this.approvalTimer = null;
      if (this.phase === "waiting-approval") this.finish("The host did not respond", true);
    }, approvalTimeoutMs);
  }

  private async onSignal(m: SignalingMessage, attempt: number): Promise<void> {
    const pc = this.pc;
    if (!pc || this.endedFlag) return;
    const p = payloadOf(m);
    switch (m.type) {
      case "ConnectionResponse":
        if (p.accepted !== true) {
          this.finish(textField(p, "reason") || "The host declined the connection", true);
          return;
        }
        this.clearTimer("approvalTimer");
        this.setPhase("negotiating", "Host accepted • negotiating secure channel...");
        return;
      case "Offer":
        await this.answerOffer(pc, p, attempt);
        return;
      case "IceCandidate": {
        if (!p.candidate) return;
        const init = normalizeRemoteCandidate(p);
        if (this.haveRemote) pc.addIceCandidate(init).catch((e) => console.warn("addIceCandidate failed", e));
        else this.pendingCandidates.push(init);
        return;
      }
      case "EndSession": {
        const code = textField(p, "code");
        if (code) this.errorCode = code;
        this.finish(textField(p, "reason") || "The host ended the session", false);
        return;
      }
      case "Error": {
        const code = textField(p, "code") ?? null;
        const message = textField(p, "message") ?? "";
        if (code === "ACCOUNT_ACCESS_UNAVAILABLE" && this.authKindInUse === "account" && this.phase === "waiting-approval") {
          if (this.fallback.kind === "prompt" && this.options.withoutAccount === "end") {
            this.errorCode = "ACCOUNT_ACCESS_UNAVAILABLE";
            this.finish(message || "This computer does not offer account access", true);
          } else {
            this.useFallback();
            this.requestConnection();
          }
          return;
        }
        this.errorCode = code;
        this.finish(message || code || "", true);
        return;
      }
      default:
        return;
    }
  }

  private async answerOffer(pc: RTCPeerConnection, p: Record<string, unknown>, attempt: number): Promise<void> {
    this.clearTimer("approvalTimer");
    try {
      const ice = normalizeIceServers(p.ice_servers);
      if (ice.length > 0) applyIceServers(pc, ice);
      await pc.setRemoteDescription({ type: "offer", sdp: textField(p, "sdp") ?? "" });
      if (attempt !== this.attempt || this.endedFlag) return;
      this.haveRemote = true;
      // Queued in arrival order; the platform runs them in the order they are given.
      for (const c of this.pendingCandidates.splice(0)) pc.addIceCandidate(c).catch(() => {});
      const answer = await pc.createAnswer();
      if (attempt !== this.attempt || this.endedFlag) return;
      await pc.setLocalDescription(answer);
      if (attempt !== this.attempt || this.endedFlag) return;
      this.signaling?.send({ type: "Answer", payload: { target_id: this.targetId, sdp: answer.sdp ?? "" } });
      if (!finalPhases.includes(this.phase)) this.setPhase("negotiating", "Establishing peer-to-peer link...");
    } catch (error) {
      if (attempt === this.attempt) this.finish(`WebRTC negotiation failed: ${messageOf(error)}`, true);
    }
  }

  private installPeerHandlers(pc: RTCPeerConnection, attempt: number): void {
    const current = () => attempt === this.attempt && this.pc === pc && !this.endedFlag;
    pc.ontrack = (e: RTCTrackEvent) => {
      if (!current()) return;
      const stream = e.streams[0] ?? new MediaStream([e.track]);
      if (this.verified) {
        this.stream = stream;
        this.emit("stream", stream);
      } else this.heldStream = stream;
    };
    pc.onicecandidate = (e: RTCPeerConnectionIceEvent) => {
      if (!current() || !e.candidate || !this.signaling?.isOpen) return;
      const c = e.candidate;
      this.signaling.send({
        type: "IceCandidate",
        payload: {
          target_id: this.targetId,
          candidate: c.candidate,
          sdp_mid: c.sdpMid,
          sdp_mline_index: c.sdpMLineIndex,
          sdpMid: c.sdpMid,
          sdpMLineIndex: c.sdpMLineIndex,
        },
      });
    };
    pc.onconnectionstatechange = () => {
      if (current()) this.onConnectionState(pc);
    };
    pc.ondatachannel = (e: RTCDataChannelEvent) => {
      if (current()) this.onChannel(e.channel, attempt);
    };
  }

  private onConnectionState(pc: RTCPeerConnection): void {
    switch (pc.connectionState) {
      case "connected":
        this.pcConnected = true;
        // A connection that came back cancels the pending look; a later drop gets its own 10 s.
        this.clearTimer("disconnectTimer");
        if (this.verified) {
          if (this.phase !== "connected") this.enterConnected();
        } else {
          this.setPhase("negotiating", "Checking that this is the right computer...");
          this.armProofTimer();
        }
        return;
      case "failed":
        this.finish("Connection failed (no route to the host, try again or configure TURN)", true);
        return;
      case "disconnected":
        this.emit("status", "Connection interrupted, trying to recover...");
        this.clearTimer("disconnectTimer");
        this.disconnectTimer = setTimeout(() => {
          this.disconnectTimer = null;
          if (this.pc === pc && pc.connectionState === "disconnected") this.finish("Connection lost", true);
        }, disconnectedGraceMs);
        return;
      case "closed":
        this.finish("Connection closed", false);
        return;
      default:
        return;
    }
  }

  private onChannel(channel: RTCDataChannel, attempt: number): void {
    const live = () => attempt === this.attempt && !this.endedFlag;
    switch (channel.label) {
      case channelLabels.input:
        this.inputChannel = channel;
        return;
      case channelLabels.control: {
        this.controlChannel = channel;
        channel.binaryType = "arraybuffer";
        channel.addEventListener("message", (e) => {
          if (live()) handleControl(this, (e as MessageEvent).data);
        });
        if (channel.readyState === "open") startAuth(this);
        else channel.addEventListener("open", () => live() && startAuth(this));
        return;
      }
      case channelLabels.tiles:
      case channelLabels.tilesSync: {
        if (!this.showsLossless) return;
        const label = channel.label as "tiles" | "tiles-sync";
        channel.binaryType = "arraybuffer";
        this.tileChannels[label] = channel;
        channel.addEventListener("message", (e) => {
          if (live() && this.tileChannels[label] === channel && this.verified) this.tiles.receive((e as MessageEvent).data);
        });
        channel.addEventListener("close", () => {
          if (this.tileChannels[label] !== channel) return;
          delete this.tileChannels[label];
          this.tiles.clear();
        });
        return;
      }
      case channelLabels.files: {
        const client = new FilesClient(channel);
        if (this.verified) {
          this.files = client;
          this.emit("files", client);
        } else this.heldFiles = client;
        return;
      }
      default:
        return;
    }
  }

  /** Forgets the current connection before another way in; what the screens show stays. */
  private dropConnection(): void {
    this.attempt += 1;
    this.clearTimer("approvalTimer");
    this.clearTimer("proofTimer");
    this.clearTimer("sendCheckTimer");
    this.clearTimer("disconnectTimer");
    const signaling = this.signaling;
    this.signaling = null;
    if (signaling) {
      signaling.removeAll();
      signaling.send({ type: "EndSession", payload: { target_id: this.targetId, reason: "Trying another way in" } });
      signaling.close();
    }
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      pc.ontrack = pc.onicecandidate = pc.onconnectionstatechange = pc.ondatachannel = null;
      try {
        pc.close();
      } catch {
        // Already closed.
      }
    }
    this.exchange = null;
    this.preparedExchange = null;
    this.controlChannel = this.inputChannel = null;
    this.haveRemote = false;
    this.pendingCandidates = [];
    this.hostStats = null;
    this.resolution = null;
    this.lastViewerResolution = null;
    this.hostProved = false;
    this.pcConnected = false;
    this.heldStream = null;
    this.heldFiles = null;
    this.pointerTracker.reset();
    this.emit("pointer", this.pointerTracker.state);
    this.declaredCapabilities = null;
    this.tileChannels = {};
    this.tiles.clear();
  }

  private enterConnected(): void {
    this.setPhase("connected", "Connected • peer-to-peer");
    this.startStats();
  }

  // ---- statistics ----

  private startStats(): void {
    if (this.statsTimer !== null) return;
    this.pollTotals = freshTotals(Date.now(), this.tiles.bytesReceived);
    this.statsTimer = setInterval(() => void this.pollStats(), 1_000);
  }

  // One getStats at a time: a tick while the last one has not answered is skipped, so a slow
  // answer cannot land after a newer one.
  private async pollStats(): Promise<void> {
    const pc = this.pc;
    if (!pc || this.pollBusy || !this.pollTotals) return;
    this.pollBusy = true;
    let report: RTCStatsReport;
    try {
      report = await pc.getStats();
    } catch {
      return;
    } finally {
      this.pollBusy = false;
    }
    if (this.endedFlag || this.pc !== pc) return;
    let result: ReturnType<typeof computePoll>;
    try {
      result = computePoll(this.pollTotals, {
        reception: readReception(report),
        now: Date.now(),
        host: this.hostStats,
        tiles: this.tiles,
        holdsTiles: this.tileChannels.tiles !== undefined,
      });
    } catch {
      return;
    }
    this.pollTotals = result.totals;
    if (result.keyframe) this.requestKeyframe();
    this.stats = result.stats;
    this.emit("stats", result.stats);
  }

  // ---- small helpers ----

  clearTimer(name: "approvalTimer" | "proofTimer" | "sendCheckTimer" | "disconnectTimer"): void {
    const t = this[name];
    if (t !== null) clearTimeout(t);
    this[name] = null;
  }

  private detachInput(): void {
    const detach = this.detachInputFn;
    this.detachInputFn = null;
    detach?.();
  }
}
