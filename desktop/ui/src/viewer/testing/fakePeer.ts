// A peer connection the test scripts: it takes descriptions, opens the host's channels and
// changes state when told to, and answers getStats from a queue the test fills.
export const hostFingerprint = "35:3B:FB:72";
export const viewerFingerprint = "75:3c:27:c7";
export const offerSdp = `v=0\r\na=fingerprint:sha-256 ${hostFingerprint}\r\n`;
export const answerSdp = `v=0\r\na=fingerprint:sha-256 ${viewerFingerprint}\r\n`;

export class FakeChannel extends EventTarget {
  readonly label: string;
  readyState: RTCDataChannelState = "connecting";
  binaryType = "blob";
  sent: string[] = [];

  constructor(label: string) {
    super();
    this.label = label;
  }

  send(data: string): void {
    if (this.readyState !== "open") throw new Error("channel not open");
    this.sent.push(data);
  }

  messages(): Array<{ type: string; payload?: any }> {
    return this.sent.map((t) => JSON.parse(t));
  }

  types(): string[] {
    return this.messages().map((m) => m.type);
  }

  open(): void {
    this.readyState = "open";
    this.dispatchEvent(new Event("open"));
  }

  receive(data: unknown): void {
    const event = new Event("message") as Event & { data: unknown };
    Object.defineProperty(event, "data", { value: typeof data === "object" && !(data instanceof ArrayBuffer) ? JSON.stringify(data) : data });
    this.dispatchEvent(event);
  }

  close(): void {
    this.readyState = "closed";
    this.dispatchEvent(new Event("close"));
  }
}

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

export class FakePeer {
  static all: FakePeer[] = [];
  static refuse: ((config: RTCConfiguration) => boolean) | null = null;
  static last(): FakePeer {
    return FakePeer.all[FakePeer.all.length - 1];
  }

  config: RTCConfiguration;
  connectionState: RTCPeerConnectionState = "new";
  remoteDescription: RTCSessionDescriptionInit | null = null;
  localDescription: RTCSessionDescriptionInit | null = null;
  added: RTCIceCandidateInit[] = [];
  closed = 0;
  failRemote: string | null = null;
  statsCalls: Array<Deferred<Map<string, Record<string, unknown>>>> = [];
  ontrack: ((e: unknown) => void) | null = null;
  onicecandidate: ((e: unknown) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  ondatachannel: ((e: unknown) => void) | null = null;
  channels = new Map<string, FakeChannel>();

  constructor(config: RTCConfiguration) {
    if (FakePeer.refuse?.(config)) throw new Error("refused");
    this.config = config;
    FakePeer.all.push(this);
  }

  async setRemoteDescription(d: RTCSessionDescriptionInit): Promise<void> {
    if (this.failRemote) throw new Error(this.failRemote);
    this.remoteDescription = d;
  }

  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    return { type: "answer", sdp: answerSdp };
  }

  async setLocalDescription(d: RTCSessionDescriptionInit): Promise<void> {
    this.localDescription = d;
  }

  async addIceCandidate(c: RTCIceCandidateInit): Promise<void> {
    this.added.push(c);
  }

  getConfiguration(): RTCConfiguration {
    return this.config;
  }

  setConfiguration(c: RTCConfiguration): void {
    this.config = c;
  }

  getStats(): Promise<Map<string, Record<string, unknown>>> {
    const d = deferred<Map<string, Record<string, unknown>>>();
    this.statsCalls.push(d);
    return d.promise;
  }

  /** Answers the oldest open getStats with these reports. */
  answerStats(reports: Array<Record<string, unknown>>): void {
    const d = this.statsCalls.find((c) => !(c as { done?: boolean }).done);
    if (!d) throw new Error("no getStats waiting");
    (d as { done?: boolean }).done = true;
    d.resolve(new Map(reports.map((r, i) => [String(r.id ?? i), r])));
  }

  close(): void {
    this.closed++;
    this.connectionState = "closed";
  }

  setState(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }

  channel(label: string, open = true): FakeChannel {
    const ch = new FakeChannel(label);
    this.channels.set(label, ch);
    this.ondatachannel?.({ channel: ch });
    if (open) ch.open();
    return ch;
  }

  track(stream: unknown): void {
    this.ontrack?.({ streams: [stream], track: {} });
  }

  localCandidate(candidate: string | null): void {
    this.onicecandidate?.({ candidate: candidate === null ? null : { candidate, sdpMid: "0", sdpMLineIndex: 0 } });
  }
}

export function resetPeers(): void {
  FakePeer.all = [];
  FakePeer.refuse = null;
}
