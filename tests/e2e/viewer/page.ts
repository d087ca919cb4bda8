// The test page: the viewer's own modules, and a host played by the page itself with a real
// peer connection (offerer, the host's channels, a painted video track) and the host's half of
// the code proof. Scenarios run through the real signaling server.
import { ViewerSession, type ViewerSessionOptions } from "../../../desktop/ui/src/viewer/session";
import { ViewerSignaling } from "../../../desktop/ui/src/viewer/signaling";
import { fetchIceServers } from "../../../desktop/ui/src/viewer/ice";
import { decodePoint, dtlsFingerprint, fromBase64, pakeGenerators, passwordScalar, randomScalar, scalarToBytes, toBase64, transcript } from "../../../desktop/ui/src/viewer/pake";
import { ristretto255 } from "@noble/curves/ed25519.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256 } from "@noble/hashes/sha2.js";

const utf8 = new TextEncoder();
const Point = ristretto255.Point;

interface HostOptions {
  deviceId: string;
  pin: string;
  accountSecret?: string;
  /** "ignore" leaves the request unanswered, as a host whose person is away. */
  answer: "accept" | "decline" | "ignore";
}

function waitFor<T>(check: () => T | undefined | null | false, what: string, ms = 20_000): Promise<T> {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const tick = () => {
      const v = check();
      if (v) return resolve(v);
      if (performance.now() - started > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 20);
    };
    tick();
  });
}

function paintedTrack(): MediaStreamTrack {
  const canvas = document.createElement("canvas");
  canvas.width = 320;
  canvas.height = 180;
  const g = canvas.getContext("2d")!;
  let x = 0;
  setInterval(() => {
    g.fillStyle = "#204080";
    g.fillRect(0, 0, 320, 180);
    g.fillStyle = "#ff00ff";
    g.fillRect((x += 4) % 300, 80, 20, 20);
  }, 33);
  return canvas.captureStream(30).getVideoTracks()[0];
}

const permissions = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false };

/** A host on the signaling server under `deviceId`; resolves once registered. */
async function startHost(url: string, o: HostOptions) {
  const ws = new WebSocket(url);
  const log: string[] = [];
  const send = (m: unknown) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(m));
  let pc: RTCPeerConnection | null = null;
  let viewerId = "";
  const timers: number[] = [];
  await new Promise((r, j) => {
    ws.onopen = r;
    ws.onerror = () => j(new Error("host socket"));
  });

  // One peer connection per admitted request: the host is the offerer and opens every channel.
  async function admit(authKind: string) {
    pc?.close();
    const peer = new RTCPeerConnection({ iceServers: [] });
    pc = peer;
    const target = viewerId;
    peer.onicecandidate = (c) => {
      if (c.candidate) send({ type: "IceCandidate", payload: { target_id: target, candidate: c.candidate.candidate, sdp_mid: c.candidate.sdpMid, sdp_mline_index: c.candidate.sdpMLineIndex } });
    };
    peer.addTrack(paintedTrack());
    const control = peer.createDataChannel("control");
    peer.createDataChannel("input");
    const files = peer.createDataChannel("files");
    let transcriptHash: Uint8Array | null = null;
    const welcome = () => {
      control.send(JSON.stringify({ type: "Hello", payload: { hostname: "page", platform: "linux", displays: [], windows: [], active_display: 1, active_window: null, permissions, stream_width: 320, stream_height: 180 } }));
      const roots = () => files.send(JSON.stringify({ type: "Roots", payload: { roots: [{ name: "Home", path: "/home/page", size: 0, is_dir: true, modified_at: 0, readonly: false }] } }));
      if (files.readyState === "open") roots();
      else files.onopen = roots;
      timers.push(window.setInterval(() => {
        if (control.readyState !== "open") return;
        control.send(JSON.stringify({ type: "Stats", payload: { fps: 30, bitrate_kbps: 1500, rtt_ms: 2, rate_reason: "start", screen_still: false, encoder_name: "page canvas", keyframe_requests: 0 } }));
      }, 1_000));
    };
    control.onopen = () => {
      if (authKind === "prompt") welcome();
    };
    control.onmessage = (ev) => {
      const c = JSON.parse(ev.data);
      log.push(`control:${c.type}`);
      if (c.type === "AuthStart") {
        const secret = c.payload.kind === "account" ? (o.accountSecret ?? "") : o.pin;
        const w = passwordScalar(c.payload.kind, secret);
        const y = randomScalar();
        const { m: M, n: N } = pakeGenerators();
        const x = fromBase64(c.payload.x);
        const Y = Point.BASE.multiply(y).add(N.multiply(w)).toBytes();
        const K = decodePoint(x).subtract(M.multiply(w)).multiply(y).toBytes();
        const hostFp = dtlsFingerprint(peer.localDescription?.sdp) ?? "";
        const viewerFp = dtlsFingerprint(peer.remoteDescription?.sdp) ?? "";
        transcriptHash = sha256(transcript([utf8.encode("viewer"), utf8.encode("host:" + o.deviceId), x, Y, K, scalarToBytes(w), utf8.encode(hostFp), utf8.encode(viewerFp)]));
        control.send(JSON.stringify({ type: "AuthReply", payload: { y: toBase64(Y), mac: toBase64(hmac(sha256, transcriptHash, utf8.encode("host-confirm"))) } }));
      } else if (c.type === "AuthConfirm") {
        const ok = toBase64(hmac(sha256, transcriptHash!, utf8.encode("viewer-confirm"))) === c.payload.mac;
        control.send(JSON.stringify({ type: "AuthResult", payload: ok ? { ok: true, reason: null } : { ok: false, reason: "Wrong PIN or password" } }));
        if (ok) welcome();
      } else if (c.type === "RequestKeyframe") {
        log.push("keyframe");
      }
    };
    const offer = await peer.createOffer();
    await peer.setLocalDescription(offer);
    send({ type: "Offer", payload: { target_id: target, sdp: offer.sdp } });
  }

  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    const p = m.payload ?? {};
    log.push(m.type === "IncomingConnectionRequest" ? `request:${p.auth_type}` : m.type);
    if (m.type === "IncomingConnectionRequest") {
      viewerId = p.viewer_id;
      if (o.answer === "ignore") return;
      if (o.answer === "decline") {
        send({ type: "ConnectionResponse", payload: { viewer_id: viewerId, accepted: false, reason: null } });
        return;
      }
      send({ type: "ConnectionResponse", payload: { viewer_id: viewerId, accepted: true } });
      await admit(p.auth_type);
    } else if (m.type === "Answer" && pc) {
      await pc.setRemoteDescription({ type: "answer", sdp: p.sdp });
    } else if (m.type === "IceCandidate" && pc) {
      await pc.addIceCandidate({ candidate: p.candidate, sdpMid: p.sdp_mid, sdpMLineIndex: p.sdp_mline_index }).catch(() => {});
    }
  };
  const account = o.accountSecret !== undefined;
  send({ type: "RegisterHost", payload: { device_id: o.deviceId, pin: o.pin, hostname: "page", platform: "linux", account_access: account, device_key: account ? "page-key" : undefined } });
  await waitFor(() => log.includes("HostRegistered"), "registration");
  return {
    log,
    requests: () => log.filter((l) => l.startsWith("request:")).map((l) => l.slice(8)),
    end: (reason: string) => send({ type: "EndSession", payload: { target_id: viewerId, reason } }),
    close: () => {
      timers.forEach((t) => clearInterval(t));
      ws.close();
      pc?.close();
    },
  };
}

type Stat = { fps: number; width: number; candidateType: string; hostFps: number; hostRateReason?: string; hostEncoderName?: string; hostScreenStill?: boolean };

function session(url: string, options: Partial<ViewerSessionOptions>) {
  const s = new ViewerSession({ signalUrl: url, targetId: "", iceServers: [], ...options });
  const statuses: string[] = [];
  const stats: Stat[] = [];
  let roots = 0;
  let streamed = false;
  s.on("status", (t: string) => statuses.push(t));
  s.on("stats", (r: Stat) => stats.push(r));
  s.on("stream", (stream: MediaStream) => {
    streamed = true;
    // Until the picture pipeline draws it, a muted <video> shows the stream.
    const video = document.createElement("video");
    video.muted = true;
    video.autoplay = true;
    video.srcObject = stream;
    document.body.append(video);
    void video.play().catch(() => {});
  });
  s.on("files", (f: { on(e: string, l: () => void): void; roots: unknown[] }) => {
    if (f.roots.length) roots++;
    f.on("roots", () => roots++);
  });
  const started = s.connect().catch(() => {});
  return { s, started, statuses, stats, get roots() { return roots; }, get streamed() { return streamed; } };
}

const ended = (s: ViewerSession) => waitFor(() => s.phase === "ended" || s.phase === "failed", "the end");
const end = (s: ViewerSession) => [s.phase, s.status, s.errorCode];

async function decoding(v: ReturnType<typeof session>) {
  await waitFor(() => v.s.phase === "connected", "connected");
  await waitFor(() => v.stats.some((r) => r.fps > 0 && r.width === 320 && r.hostFps === 30), "decoded frames and the host's figures");
}

const held: Record<string, { v: ReturnType<typeof session>; host: Awaited<ReturnType<typeof startHost>> }> = {};

(window as unknown as Record<string, unknown>).scenarios = {
  async signaling(url: string) {
    const c = new ViewerSignaling(url);
    await c.connect();
    const ice = await c.requestIceServers(3_000);
    c.close();
    const bad = new ViewerSignaling("ws://127.0.0.1:3001/ws");
    const refused = await bad.connect(5_000).then(() => "opened", (e: Error) => e.message);
    return { open: true, ice, refused, fetched: await fetchIceServers(url, 4_000) };
  },

  async byCode(url: string) {
    const host = await startHost(url, { deviceId: "555666777", pin: "ab3k9m", answer: "accept" });
    const v = session(url, { targetId: "555 666 777", pin: "AB3K9M" });
    await decoding(v);
    const last = v.stats.at(-1)!;
    const atConnect = { verified: v.s.verified, streamed: v.streamed, hello: v.s.hello?.platform, canControl: v.s.canControl, roots: v.roots, last };
    host.end("Host stopped sharing");
    await ended(v.s);
    host.close();
    return { ...atConnect, statuses: v.statuses, hostLog: host.log, end: end(v.s) };
  },

  async byPrompt(url: string) {
    const host = await startHost(url, { deviceId: "555666780", pin: "ab3k9m", answer: "accept" });
    const v = session(url, { targetId: "555666780" });
    const verifiedAtStart = v.s.verified;
    await decoding(v);
    v.s.disconnect();
    await waitFor(() => host.log.includes("EndSession") || host.log.includes("control:StopSession"), "the host told");
    host.close();
    return { verifiedAtStart, statuses: v.statuses, hostLog: host.log, end: end(v.s), requests: host.requests() };
  },

  async wrongCode(url: string) {
    const host = await startHost(url, { deviceId: "555666778", pin: "zz9zz9", answer: "accept" });
    const v = session(url, { targetId: "555666778", pin: "ab3k9m" });
    await ended(v.s);
    host.close();
    return { end: end(v.s), streamed: v.streamed, hostLog: host.log };
  },

  async declined(url: string) {
    const host = await startHost(url, { deviceId: "555666779", pin: "ab3k9m", answer: "decline" });
    const v = session(url, { targetId: "555666779" });
    await ended(v.s);
    host.close();
    return { end: end(v.s), statuses: v.statuses };
  },

  async unknown(url: string) {
    const v = session(url, { targetId: "999888777", pin: "ab3k9m" });
    await ended(v.s);
    return { end: end(v.s) };
  },

  async accountUnavailable(url: string) {
    const host = await startHost(url, { deviceId: "555666781", pin: "ab3k9m", answer: "accept" });
    const v = session(url, { targetId: "555666781", pin: "ab3k9m", accountSecret: "acct-secret" });
    await decoding(v);
    const kinds = { first: v.s.authKindInUse, requests: host.requests() };
    v.s.disconnect();
    host.close();
    return kinds;
  },

  async accountRefused(url: string) {
    localStorage.clear();
    const host = await startHost(url, { deviceId: "555666782", pin: "ab3k9m", accountSecret: "the host's own", answer: "accept" });
    const v = session(url, { targetId: "555666782", pin: "ab3k9m", accountSecret: "acct-secret" });
    await decoding(v);
    v.s.disconnect();
    const again = session(url, { targetId: "555666782", pin: "ab3k9m", accountSecret: "acct-secret" });
    await decoding(again);
    again.s.disconnect();
    host.close();
    return { requests: host.requests(), stored: localStorage.getItem("quorvane_account_refusals_v1"), statuses: v.statuses };
  },

  // Chromium refuses a TURN server without credentials; the session falls back and connects.
  async refusedTurn(url: string) {
    const host = await startHost(url, { deviceId: "555666784", pin: "ab3k9m", answer: "accept" });
    const warnings: string[] = [];
    const warn = console.warn;
    console.warn = (...args: unknown[]) => {
      warnings.push(args.map(String).join(" "));
      warn(...args);
    };
    try {
      const v = session(url, { targetId: "555666784", pin: "ab3k9m", iceServers: [{ urls: ["turn:127.0.0.1:3478"] }] });
      await decoding(v);
      const servers = (v.s.pc as RTCPeerConnection).getConfiguration().iceServers;
      v.s.disconnect();
      return { warnings, servers, phase: v.s.phase };
    } finally {
      console.warn = warn;
      host.close();
    }
  },

  // Two steps around the node side stopping the signaling server.
  async connectAndHold(url: string) {
    const host = await startHost(url, { deviceId: "555666783", pin: "ab3k9m", answer: "accept" });
    const v = session(url, { targetId: "555666783", pin: "ab3k9m" });
    await decoding(v);
    held.cut = { v, host };
    return v.s.phase;
  },

  async waitAndHold(url: string) {
    const host = await startHost(url, { deviceId: "555666785", pin: "ab3k9m", answer: "ignore" });
    const v = session(url, { targetId: "555666785", pin: "ab3k9m" });
    await waitFor(() => host.requests().length === 1 && v.s.phase === "waiting-approval", "the request");
    held.waiting = { v, host };
    return v.s.phase;
  },

  async waitingAfterCut() {
    const { v, host } = held.waiting;
    await ended(v.s);
    host.close();
    return end(v.s);
  },

  async afterCut() {
    const { v, host } = held.cut;
    await waitFor(() => host.log.length > 0 && (v.s as unknown as { signaling: { isOpen: boolean } }).signaling.isOpen === false, "the socket gone");
    const before = v.stats.length;
    await waitFor(() => v.stats.length >= before + 2 && v.stats.at(-1)!.fps > 0, "frames after the cut");
    const result = { phase: v.s.phase, fps: v.stats.at(-1)!.fps };
    v.s.disconnect();
    host.close();
    return result;
  },
};
