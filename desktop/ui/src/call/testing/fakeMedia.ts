// Stand-ins for the call's platform: media tracks and streams, getUserMedia, and a peer
// connection with the offer/answer states perfect negotiation depends on.
export class FakeTrack extends EventTarget {
  static next = 0;
  readonly id = `t${FakeTrack.next++}`;
  enabled = true;
  stopped = false;
  constructor(readonly kind: "audio" | "video", readonly label: string = kind) {
    super();
  }
  stop(): void {
    this.stopped = true;
  }
}

export class FakeStream {
  tracks: FakeTrack[];
  constructor(tracks: FakeTrack[] = []) {
    this.tracks = [...tracks];
  }
  getTracks() {
    return [...this.tracks];
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === "audio");
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === "video");
  }
  addTrack(t: FakeTrack) {
    this.tracks.push(t);
  }
  removeTrack(t: FakeTrack) {
    this.tracks = this.tracks.filter((x) => x !== t);
  }
}

export const newStream = (tracks?: MediaStreamTrack[]) => new FakeStream(tracks as unknown as FakeTrack[]) as unknown as MediaStream;

/** getUserMedia answering fake tracks, or failing with a DOMException-like error of a name. */
export function fakeUserMedia(label: string) {
  const calls: MediaStreamConstraints[] = [];
  let failure: { name: string; message: string } | null = null;
  const gum = async (c: MediaStreamConstraints) => {
    calls.push(c);
    if (failure) throw Object.assign(new Error(failure.message), { name: failure.name });
    const tracks: FakeTrack[] = [];
    if (c.audio) tracks.push(new FakeTrack("audio", `${label}-mic`));
    if (c.video) tracks.push(new FakeTrack("video", `${label}-cam`));
    return new FakeStream(tracks) as unknown as MediaStream;
  };
  return {
    gum,
    calls,
    failWith(name: string | null, message = "") {
      failure = name === null ? null : { name, message };
    },
  };
}

export class FakeCallPeer {
  static all: FakeCallPeer[] = [];
  static offers = 0;
  config: RTCConfiguration;
  signalingState: RTCSignalingState = "stable";
  connectionState: RTCPeerConnectionState = "new";
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  senders: Array<{ track: FakeTrack }> = [];
  candidates: RTCIceCandidateInit[] = [];
  closed = false;
  onnegotiationneeded: (() => void) | null = null;
  onicecandidate: ((e: { candidate: unknown }) => void) | null = null;
  ontrack: ((e: { track: FakeTrack }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  private negotiationQueued = false;
  // Senders changed since the last offer that was answered.
  private dirty = false;
  // Descriptions run one after another, as the platform's operations chain does.
  private ops: Promise<unknown> = Promise.resolve();

  constructor(config: RTCConfiguration = {}) {
    this.config = config;
    FakeCallPeer.all.push(this);
  }

  private needNegotiation() {
    this.dirty = true;
    if (this.negotiationQueued) return;
    this.negotiationQueued = true;
    queueMicrotask(() => {
      this.negotiationQueued = false;
      if (!this.closed && this.signalingState === "stable" && this.dirty) this.onnegotiationneeded?.();
    });
  }

  private stable() {
    this.signalingState = "stable";
    if (this.dirty) this.needNegotiation();
  }

  addTrack(track: FakeTrack) {
    const sender = { track };
    this.senders.push(sender);
    this.needNegotiation();
    return sender;
  }
  removeTrack(sender: { track: FakeTrack }) {
    this.senders = this.senders.filter((s) => s !== sender);
    this.needNegotiation();
  }
  getSenders() {
    return this.senders;
  }
  private chain<T>(op: () => T): Promise<T> {
    const next = this.ops.then(op);
    this.ops = next.catch(() => undefined);
    return next;
  }
  setLocalDescription() {
    return this.chain(() => {
      if (this.signalingState === "have-remote-offer") {
        this.localDescription = { type: "answer", sdp: `answer-${this.senders.map((s) => s.track.label).join(",")}` };
        this.stable();
      } else {
        this.localDescription = { type: "offer", sdp: `offer-${++FakeCallPeer.offers}-${this.senders.map((s) => s.track.label).join(",")}` };
        this.dirty = false;
        this.signalingState = "have-local-offer";
      }
    });
  }
  setRemoteDescription(d: RTCSessionDescriptionInit) {
    return this.chain(() => {
      this.remoteDescription = d;
      if (d.type === "offer") {
        // An offer over our own is the polite side's implicit rollback: ours must go again.
        if (this.signalingState === "have-local-offer") this.dirty = true;
        this.signalingState = "have-remote-offer";
      } else this.stable();
    });
  }
  /** While set, each added candidate's answer waits for `answerCandidates`, as on a busy page. */
  holdCandidates = false;
  private held: Array<() => void> = [];
  async addIceCandidate(c: RTCIceCandidateInit) {
    if (this.remoteDescription === null) throw new Error("no remote description");
    this.candidates.push(c);
    if (this.holdCandidates) await new Promise<void>((resolve) => this.held.push(resolve));
    if (c.candidate === "bad") throw new Error("bad candidate");
  }
  answerCandidates() {
    for (const resolve of this.held.splice(0)) resolve();
  }
  setState(state: RTCPeerConnectionState) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  close() {
    this.closed = true;
    this.connectionState = "closed";
  }
}
