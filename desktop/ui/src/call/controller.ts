// One end of a call and chat. Chat lines, invitations and the call connection's descriptions
// and candidates travel as call signals over the session; the media go over a connection of
// their own between the two pages (perfect negotiation: one side polite, the other not).
import type { IceServerRecord } from "../viewer/constants";
import { createPeerConnection, toRtcIceServers, type PeerConnectionFactory } from "../viewer/ice";

export type CallMedia = "audio" | "video";
export type CallPhase = "idle" | "calling" | "ringing" | "connecting" | "active";

export type CallSignal =
  | { kind: "chat"; id: string; text: string; at: number }
  | { kind: "invite"; media: CallMedia }
  | { kind: "accept"; media: CallMedia }
  | { kind: "decline" }
  | { kind: "hangup" }
  | { kind: "status"; mic: boolean; camera: boolean }
  | { kind: "description"; description: RTCSessionDescriptionInit }
  | { kind: "candidate"; candidate: RTCIceCandidateInit | null };

export interface CallState {
  phase: CallPhase;
  media: CallMedia;
  micOn: boolean;
  cameraOn: boolean;
  pushToTalk: boolean;
  talking: boolean;
  remoteMicOn: boolean;
  remoteCameraOn: boolean;
  local: MediaStream | null;
  remote: MediaStream | null;
  error: string | null;
}

export interface ChatMessage {
  id: string;
  text: string;
  at: number;
  mine: boolean;
}

export interface CallControllerOptions {
  polite: boolean;
  iceServers?: readonly IceServerRecord[];
  getIceServers?: () => Promise<IceServerRecord[]>;
  send: (signal: CallSignal) => void;
  // The platform, replaceable in tests.
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  peerClass?: PeerConnectionFactory;
  newStream?: (tracks?: MediaStreamTrack[]) => MediaStream;
  now?: () => number;
}

export const maxChatChars = 4_000;
export const callNotStarted = "The call could not be started";
export const callConnectionFailed = "The call connection failed";
const videoConstraints: MediaTrackConstraints = { width: { ideal: 640 }, height: { ideal: 360 }, frameRate: { ideal: 24 } };
const audioConstraints: MediaTrackConstraints = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };

/** The text of a media or call failure, by the error's name. */
export function callErrorText(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === "NotAllowedError" || name === "SecurityError") return "Microphone or camera access was not allowed";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "No microphone or camera was found";
  if (name === "NotReadableError") return "The microphone or camera is in use by another app";
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" && message !== "" ? message : callNotStarted;
}

export function chatId(now: number): string {
  let id = "";
  for (let i = 0; i < 8; i++) id += Math.floor(Math.random() * 36).toString(36);
  return id + now.toString(36);
}

/** Whether a local track has no place in the descriptions so far (all of them without transceivers to ask). */
function unnegotiated(pc: RTCPeerConnection): boolean {
  if (typeof pc.getTransceivers !== "function") return true;
  return pc.getTransceivers().some((t) => t.mid === null && t.sender.track !== null);
}

const signalKinds = new Set(["chat", "invite", "accept", "decline", "hangup", "status", "description", "candidate"]);

export class CallController {
  private state: CallState = {
    phase: "idle",
    media: "audio",
    micOn: true,
    cameraOn: false,
    pushToTalk: false,
    talking: false,
    remoteMicOn: true,
    remoteCameraOn: false,
    local: null,
    remote: null,
    error: null,
  };
  private readonly chat: ChatMessage[] = [];
  private readonly stateListeners = new Set<(s: CallState) => void>();
  private readonly chatListeners = new Set<(m: ChatMessage) => void>();
  private pc: RTCPeerConnection | null = null;
  private opening: Promise<void> | null = null;
  private generation = 0;
  private makingOffer = false;
  private ignoreOffer = false;
  // The polite end's first offer, left to the other end (see `onnegotiationneeded`).
  private offerOwed = false;
  private waitingCandidates: RTCIceCandidateInit[] = [];
  private early: CallSignal[] = [];
  private negotiation: Promise<void> = Promise.resolve();
  private disposed = false;
  private readonly opts: CallControllerOptions;
  private readonly newStream: (tracks?: MediaStreamTrack[]) => MediaStream;
  private readonly now: () => number;

  constructor(options: CallControllerOptions) {
    this.opts = options;
    this.newStream = options.newStream ?? ((tracks) => (tracks ? new MediaStream(tracks) : new MediaStream()));
    this.now = options.now ?? Date.now;
  }

  get snapshot(): CallState {
    return this.state;
  }

  get messages(): readonly ChatMessage[] {
    return this.chat;
  }

  onState(listener: (s: CallState) => void): () => void {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  onChat(listener: (m: ChatMessage) => void): () => void {
    this.chatListeners.add(listener);
    return () => this.chatListeners.delete(listener);
  }

  private publish(change: Partial<CallState>): void {
    this.state = { ...this.state, ...change };
    for (const l of [...this.stateListeners]) l(this.state);
  }

  private addMessage(message: ChatMessage): void {
    this.chat.push(message);
    for (const l of [...this.chatListeners]) l(message);
  }

  sendChat(text: string): ChatMessage | null {
    const trimmed = text.trim();
    if (trimmed === "") return null;
    const at = this.now();
    const message: ChatMessage = { id: chatId(at), text: trimmed.slice(0, maxChatChars), at, mine: true };
    this.addMessage(message);
    this.opts.send({ kind: "chat", id: message.id, text: message.text, at: message.at });
    return message;
  }

  start(media: CallMedia): void {
    if (this.state.phase !== "idle" || this.disposed) return;
    this.publish({ phase: "calling", media, error: null });
    this.opts.send({ kind: "invite", media });
  }

  async accept(): Promise<void> {
    if (this.state.phase !== "ringing") return;
    const generation = this.generation;
    this.publish({ phase: "connecting" });
    await this.open(this.state.media);
    if (!this.pc) {
      if (generation === this.generation) this.fail(new Error(callNotStarted));
      return;
    }
    this.opts.send({ kind: "accept", media: this.state.media });
  }

  decline(): void {
    if (this.state.phase !== "ringing") return;
    this.opts.send({ kind: "decline" });
    this.teardown();
  }

  hangup(): void {
    if (this.state.phase === "idle") return;
    this.opts.send({ kind: "hangup" });
    this.teardown();
  }

  setMic(on: boolean): void {
    this.publish({ micOn: on });
    this.applyMic();
  }

  setPushToTalk(on: boolean): void {
    this.publish({ pushToTalk: on, talking: false });
    this.applyMic();
  }

  talk(held: boolean): void {
    if (!this.state.pushToTalk) return;
    this.publish({ talking: held });
    this.applyMic();
  }

  async setCamera(on: boolean): Promise<void> {
    const pc = this.pc;
    const local = this.state.local;
    if (!pc || !local) {
      this.publish({ cameraOn: on });
      return;
    }
    const generation = this.generation;
    try {
      if (on && local.getVideoTracks().length === 0) {
        const stream = await this.getUserMedia({ video: videoConstraints });
        const [track] = stream.getVideoTracks();
        if (generation !== this.generation || !track) {
          stream.getTracks().forEach((t) => t.stop());
          return;
        }
        local.addTrack(track);
        pc.addTrack(track, local);
      } else if (!on) {
        for (const track of local.getVideoTracks()) {
          track.stop();
          local.removeTrack(track);
          const sender = pc.getSenders().find((s) => s.track === track);
          if (sender) pc.removeTrack(sender);
        }
      }
      this.publish({ cameraOn: on, local });
      this.announce();
    } catch (error) {
      if (generation === this.generation) this.publish({ error: callErrorText(error) });
    }
  }

  /** A call signal from the other end; anything that is not one is ignored. */
  handleSignal(data: unknown): void {
    if (this.disposed || !data || typeof data !== "object" || Array.isArray(data)) return;
    const signal = data as CallSignal & Record<string, unknown>;
    if (typeof signal.kind !== "string" || !signalKinds.has(signal.kind)) return;
    switch (signal.kind) {
      case "chat":
        this.addMessage({
          id: typeof signal.id === "string" ? signal.id : chatId(this.now()),
          text: String(signal.text ?? "").slice(0, maxChatChars),
          at: typeof signal.at === "number" ? signal.at : this.now(),
          mine: false,
        });
        return;
      case "invite": {
        const media: CallMedia = signal.media === "video" ? "video" : "audio";
        if (this.state.phase === "idle") this.publish({ phase: "ringing", media, error: null });
        else if (this.state.phase === "calling") void this.crossedInvites(media);
        return;
      }
      case "accept":
        if (this.state.phase !== "calling") return;
        this.publish({ phase: "connecting" });
        void this.open(this.state.media);
        return;
      case "decline":
        if (this.state.phase !== "calling") return;
        this.teardown();
        this.publish({ error: "declined" });
        return;
      case "hangup":
        this.teardown();
        return;
      case "status":
        this.publish({
          remoteMicOn: typeof signal.mic === "boolean" ? signal.mic : this.state.remoteMicOn,
          remoteCameraOn: typeof signal.camera === "boolean" ? signal.camera : this.state.remoteCameraOn,
        });
        return;
      case "description":
      case "candidate":
        if (this.state.phase === "idle") return;
        if (!this.pc) {
          this.early.push(signal);
          return;
        }
        this.enqueue(signal);
    }
  }

  dispose(): void {
    if (this.state.phase !== "idle") this.opts.send({ kind: "hangup" });
    this.teardown();
    this.disposed = true;
    this.stateListeners.clear();
    this.chatListeners.clear();
  }

  private async crossedInvites(theirs: CallMedia): Promise<void> {
    const own = this.state.media;
    const joined: CallMedia = own === "video" || theirs === "video" ? "video" : "audio";
    this.publish({ phase: "connecting", media: joined });
    await this.open(own);
    if (this.pc) this.opts.send({ kind: "accept", media: joined });
  }

  private getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream> {
    const gum = this.opts.getUserMedia ?? ((c) => navigator.mediaDevices.getUserMedia(c));
    return gum(constraints);
  }

  private async iceList(): Promise<readonly IceServerRecord[] | undefined> {
    if (this.opts.getIceServers) {
      try {
        const list = await this.opts.getIceServers();
        if (list.length > 0) return list;
      } catch {
        // The fallback list below serves.
      }
    }
    return this.opts.iceServers;
  }

  private open(media: CallMedia): Promise<void> {
    if (this.pc) return Promise.resolve();
    this.opening ??= this.doOpen(media).finally(() => {
      this.opening = null;
    });
    return this.opening;
  }

  private async doOpen(media: CallMedia): Promise<void> {
    const generation = this.generation;
    let stream: MediaStream;
    let ice: readonly IceServerRecord[] | undefined;
    try {
      [stream, ice] = await Promise.all([
        this.getUserMedia({ audio: audioConstraints, ...(media === "video" ? { video: videoConstraints } : {}) }),
        this.iceList(),
      ]);
    } catch (error) {
      if (generation === this.generation) this.fail(error);
      return;
    }
    if (generation !== this.generation || this.pc) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    let pc: RTCPeerConnection;
    try {
      pc = createPeerConnection(ice && ice.length ? toRtcIceServers(ice) : null, {}, this.opts.peerClass);
    } catch (error) {
      stream.getTracks().forEach((t) => t.stop());
      this.fail(error);
      return;
    }
    this.pc = pc;
    const remote = this.newStream();
    pc.onnegotiationneeded = () => {
      // Before the first answer the polite end makes no offer: the impolite end's comes anyway,
      // and the browser's rollback of a first offer that had begun gathering left the polite
      // end with no local candidates, both ends "connecting" for good. What the other end's
      // offer leaves out is offered once that offer is answered.
      if (this.opts.polite && !pc.remoteDescription) {
        this.offerOwed = true;
        return;
      }
      void this.offer(pc);
    };
    pc.onicecandidate = (e) => {
      if (this.pc !== pc) return;
      this.opts.send({ kind: "candidate", candidate: e.candidate ? (e.candidate.toJSON?.() ?? e.candidate) : null });
    };
    pc.ontrack = (e) => {
      const track = e.track;
      remote.addTrack(track);
      track.addEventListener?.("ended", () => remote.removeTrack(track));
      if (this.pc === pc) this.publish({ remote });
    };
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      if (pc.connectionState === "connected") this.publish({ phase: "active" });
      else if (pc.connectionState === "failed") this.fail(new Error(callConnectionFailed));
      else if (pc.connectionState === "closed") this.teardown();
    };
    for (const track of stream.getTracks()) pc.addTrack(track, stream);
    this.publish({ local: stream, remote, cameraOn: media === "video" });
    this.applyMic();
    for (const signal of this.early.splice(0)) this.enqueue(signal);
    await this.negotiation;
  }

  private async offer(pc: RTCPeerConnection): Promise<void> {
    try {
      this.makingOffer = true;
      await pc.setLocalDescription();
      if (this.pc !== pc) return;
      this.opts.send({ kind: "description", description: pc.localDescription!.toJSON?.() ?? pc.localDescription! });
    } catch (error) {
      if (this.pc === pc) this.fail(error);
    } finally {
      this.makingOffer = false;
    }
  }

  // One description at a time: an offer that follows an answer must see the state that answer
  // leaves, not the one before it. A candidate waits only for the descriptions before it.
  private enqueue(signal: CallSignal): void {
    this.negotiation = this.negotiation.then(() => this.negotiate(signal));
  }

  private async negotiate(signal: CallSignal): Promise<void> {
    const pc = this.pc;
    if (!pc) return;
    try {
      if (signal.kind === "description") {
        const description = signal.description;
        const offerCollision = description?.type === "offer" && (this.makingOffer || pc.signalingState !== "stable");
        this.ignoreOffer = !this.opts.polite && offerCollision;
        if (this.ignoreOffer) return;
        await pc.setRemoteDescription(description);
        for (const c of this.waitingCandidates.splice(0)) void pc.addIceCandidate(c).catch(() => undefined);
        if (description.type === "offer") {
          await pc.setLocalDescription();
          if (this.pc !== pc) return;
          this.opts.send({ kind: "description", description: pc.localDescription!.toJSON?.() ?? pc.localDescription! });
          if (this.offerOwed) {
            this.offerOwed = false;
            if (!this.makingOffer && pc.signalingState === "stable" && unnegotiated(pc)) void this.offer(pc);
          }
        }
      } else if (signal.kind === "candidate") {
        if (!signal.candidate) return;
        if (!pc.remoteDescription) {
          this.waitingCandidates.push(signal.candidate);
          return;
        }
        // Handed over without waiting for the answer: the platform adds candidates in order
        // behind the descriptions, and a busy page that took a turn per candidate left the
        // checks waiting for the last ones for tens of seconds.
        const ignoring = this.ignoreOffer;
        void pc.addIceCandidate(signal.candidate).catch((error: unknown) => {
          if (!ignoring && this.pc === pc) this.fail(error);
        });
      }
    } catch (error) {
      if (this.pc === pc) this.fail(error);
    }
  }

  private applyMic(): void {
    const on = this.state.micOn && (!this.state.pushToTalk || this.state.talking);
    for (const track of this.state.local?.getAudioTracks() ?? []) track.enabled = on;
    this.announce();
  }

  private announce(): void {
    if (this.state.phase === "idle") return;
    const mic = this.state.micOn && (!this.state.pushToTalk || this.state.talking);
    this.opts.send({ kind: "status", mic, camera: this.state.cameraOn });
  }

  private fail(error: unknown): void {
    const text = callErrorText(error);
    if (this.state.phase !== "idle") this.opts.send({ kind: "hangup" });
    this.teardown();
    this.publish({ error: text });
  }

  private teardown(): void {
    this.generation++;
    this.opening = null;
    for (const track of this.state.local?.getTracks() ?? []) track.stop();
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      pc.onnegotiationneeded = null;
      pc.onicecandidate = null;
      pc.ontrack = null;
      pc.onconnectionstatechange = null;
      pc.close();
    }
    this.waitingCandidates = [];
    this.early = [];
    this.negotiation = Promise.resolve();
    this.makingOffer = false;
    this.ignoreOffer = false;
    this.offerOwed = false;
    this.publish({
      phase: "idle",
      local: null,
      remote: null,
      talking: false,
      cameraOn: false,
      remoteCameraOn: false,
      error: null,
    });
  }
}
