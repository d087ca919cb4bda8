// A viewer session wired to a scripted socket and peer connection, with helpers that play the
// signaling server and the host.
import { vi } from "vitest";
import { fromBase64, toBase64 } from "../pake";
import { ViewerSession, type ViewerSessionOptions } from "../session";
import { FakePeer, offerSdp, resetPeers, type FakeChannel } from "./fakePeer";
import { FakeSocket, resetSockets } from "./fakeSocket";
import { hostReply } from "./pakeHost";

export const targetId = "123456789";

export function resetHarness(): void {
  resetSockets();
  resetPeers();
}

export const flush = () => vi.advanceTimersByTimeAsync(0);

export interface Harness {
  s: ViewerSession;
  ws: FakeSocket;
  pc: FakePeer;
  events: Array<[string, ...unknown[]]>;
  ended: string[];
}

export function makeSession(options: Partial<ViewerSessionOptions> = {}): ViewerSession {
  return new ViewerSession({
    signalUrl: "ws://10.0.0.2:3000/ws",
    targetId,
    discoverIce: false,
    webSocketClass: FakeSocket as unknown as typeof WebSocket,
    peerConnectionClass: FakePeer as unknown as typeof RTCPeerConnection,
    ...options,
  });
}

function record(s: ViewerSession, events: Harness["events"]): void {
  for (const name of ["phase", "status", "stream", "files", "hello", "permissions", "source", "resolution", "clipboard", "pointer", "stats", "error", "ended"]) {
    s.on(name, (...args: unknown[]) => events.push([name, ...args]));
  }
}

/** A session whose signaling socket is open and whose ConnectToHost has gone out. */
export async function signalingOpen(options: Partial<ViewerSessionOptions> = {}): Promise<Harness> {
  const s = makeSession(options);
  const events: Harness["events"] = [];
  record(s, events);
  const done = s.connect();
  await flush();
  const ws = FakeSocket.last();
  ws.serverOpen();
  await done;
  const h: Harness = { s, ws, pc: FakePeer.last(), events, ended: [] };
  s.on("ended", (r: string) => h.ended.push(r));
  return h;
}

/** Through acceptance and the offer: the answer has gone out. */
export async function answered(options: Partial<ViewerSessionOptions> = {}): Promise<Harness> {
  const h = await signalingOpen(options);
  h.ws.serverSend({ type: "ConnectionResponse", payload: { viewer_id: "1", accepted: true } });
  h.ws.serverSend({ type: "Offer", payload: { target_id: "1", sdp: offerSdp } });
  await flush();
  return h;
}

/** Plays the host's reply to the viewer's AuthStart with the host's own code. */
export function hostAnswersAuth(control: FakeChannel, kind: string, hostCode: string, viewerFingerprint = "753C27C7"): Uint8Array {
  const start = control.messages().find((m) => m.type === "AuthStart");
  if (!start) throw new Error("no AuthStart");
  const reply = hostReply(kind, hostCode, targetId, fromBase64(start.payload.x), 424242n, "353BFB72", viewerFingerprint);
  control.receive({ type: "AuthReply", payload: { y: toBase64(reply.Y), mac: toBase64(reply.mac) } });
  return reply.viewerMac;
}

/** A session connected and verified with the PIN "abc234". */
export async function verified(options: Partial<ViewerSessionOptions> = {}): Promise<Harness & { control: FakeChannel; input: FakeChannel }> {
  const h = await answered({ pin: "abc234", ...options });
  const control = h.pc.channel("control");
  const input = h.pc.channel("input");
  if (h.s.authKindInUse !== "prompt") {
    hostAnswersAuth(control, h.s.authKindInUse, "abc234");
    control.receive({ type: "AuthResult", payload: { ok: true, reason: null } });
  }
  h.pc.setState("connected");
  return { ...h, control, input };
}
