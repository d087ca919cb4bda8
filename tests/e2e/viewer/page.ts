// The test page: the viewer's own modules, and a host played by the page itself with a real
// peer connection (offerer, the host's channels, a painted video track) and the host's half of
// the code proof. Scenarios run through the real signaling server.
import { ViewerSession } from "../../../desktop/ui/src/viewer/session";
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
  answer: "accept" | "decline";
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

/** A host on the signaling server under `deviceId`; resolves once registered. */
async function startHost(url: string, o: HostOptions) {
  const ws = new WebSocket(url);
  const log: string[] = [];
  const send = (m: unknown) => ws.send(JSON.stringify(m));
  let pc: RTCPeerConnection | null = null;
  let viewerId = "";
  let transcriptHash: Uint8Array | null = null;
  await new Promise((r, j) => {
    ws.onopen = r;
    ws.onerror = () => j(new Error("host socket"));
  });
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    log.push(m.type);
    const p = m.payload ?? {};
    if (m.type === "IncomingConnectionRequest") {
      viewerId = p.viewer_id;
      if (o.answer === "decline") {
        send({ type: "ConnectionResponse", payload: { viewer_id: viewerId, accepted: false, reason: null } });
        return;
      }
      send({ type: "ConnectionResponse", payload: { viewer_id: viewerId, accepted: true } });
      pc = new RTCPeerConnection({ iceServers: [] });
      pc.onicecandidate = (c) => {
        if (c.candidate) send({ type: "IceCandidate", payload: { target_id: viewerId, candidate: c.candidate.candidate, sdp_mid: c.candidate.sdpMid, sdp_mline_index: c.candidate.sdpMLineIndex } });
      };
      pc.addTrack(paintedTrack());
      const control = pc.createDataChannel("control");
      pc.createDataChannel("input");
      const files = pc.createDataChannel("files");
      control.onmessage = (ev) => {
        const c = JSON.parse(ev.data);
        log.push(`control:${c.type}`);
        if (c.type === "AuthStart") {
          const w = passwordScalar(c.payload.kind, o.pin);
          const y = randomScalar();
          const { m: M, n: N } = pakeGenerators();
          const x = fromBase64(c.payload.x);
          const Y = Point.BASE.multiply(y).add(N.multiply(w)).toBytes();
          const K = decodePoint(x).subtract(M.multiply(w)).multiply(y).toBytes();
          const hostFp = dtlsFingerprint(pc!.localDescription?.sdp) ?? "";
          const viewerFp = dtlsFingerprint(pc!.remoteDescription?.sdp) ?? "";
          transcriptHash = sha256(transcript([utf8.encode("viewer"), utf8.encode("host:" + o.deviceId), x, Y, K, scalarToBytes(w), utf8.encode(hostFp), utf8.encode(viewerFp)]));
          control.send(JSON.stringify({ type: "AuthReply", payload: { y: toBase64(Y), mac: toBase64(hmac(sha256, transcriptHash, utf8.encode("host-confirm"))) } }));
        } else if (c.type === "AuthConfirm") {
          const expected = toBase64(hmac(sha256, transcriptHash!, utf8.encode("viewer-confirm")));
          const ok = expected === c.payload.mac;
          control.send(JSON.stringify({ type: "AuthResult", payload: ok ? { ok: true, reason: null } : { ok: false, reason: "Wrong PIN or password" } }));
          if (!ok) return;
          const permissions = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false };
          control.send(JSON.stringify({ type: "Hello", payload: { hostname: "page", platform: "linux", displays: [], windows: [], active_display: 1, active_window: null, permissions, stream_width: 320, stream_height: 180 } }));
          files.send(JSON.stringify({ type: "Roots", payload: { roots: [{ name: "Home", path: "/home/page", size: 0, is_dir: true, modified_at: 0, readonly: false }] } }));
        }
      };
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      send({ type: "Offer", payload: { target_id: viewerId, sdp: offer.sdp } });
    } else if (m.type === "Answer") {
      await pc!.setRemoteDescription({ type: "answer", sdp: p.sdp });
    } else if (m.type === "IceCandidate" && pc) {
      await pc.addIceCandidate({ candidate: p.candidate, sdpMid: p.sdp_mid, sdpMLineIndex: p.sdp_mline_index });
    }
  };
  send({ type: "RegisterHost", payload: { device_id: o.deviceId, pin: o.pin, hostname: "page", platform: "linux" } });
  await waitFor(() => log.includes("HostRegistered"), "registration");
  return {
    log,
    end: (reason: string) => send({ type: "EndSession", payload: { target_id: viewerId, reason } }),
    close: () => (ws.close(), pc?.close()),
  };
}

async function session(url: string, targetId: string, pin: string) {
  const s = new ViewerSession({ signalUrl: url, targetId, pin, iceServers: [] });
  const statuses: string[] = [];
  const stats: Array<{ fps: number; width: number; candidateType: string }> = [];
  let roots = 0;
  let streamed = false;
  s.on("status", (t: string) => statuses.push(t));
  s.on("stats", (r: { fps: number; width: number; candidateType: string }) => stats.push(r));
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
  await s.connect().catch(() => {});
  return { s, statuses, stats, get roots() { return roots; }, get streamed() { return streamed; } };
}

const ended = (s: ViewerSession) => waitFor(() => s.phase === "ended" || s.phase === "failed", "the end");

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
    const v = await session(url, "555 666 777", "AB3K9M");
    await waitFor(() => v.s.phase === "connected", "connected");
    await waitFor(() => v.stats.some((r) => r.fps > 0 && r.width === 320), "decoded frames").catch((e) => {
      const any = v.s as unknown as Record<string, unknown>;
      throw new Error(`${e.message}: ${JSON.stringify({ stats: v.stats.slice(-2), timer: any.statsTimer !== null, busy: any.pollBusy, totals: any.pollTotals, pc: !!any.pc, phase: v.s.phase })}`);
    });
    const atConnect = { verified: v.s.verified, streamed: v.streamed, hello: v.s.hello?.platform, canControl: v.s.canControl, roots: v.roots };
    host.end("Host stopped sharing");
    await ended(v.s);
    host.close();
    return { ...atConnect, statuses: v.statuses, hostLog: host.log, end: [v.s.phase, v.s.status, v.s.errorCode], candidateType: v.stats.at(-1)?.candidateType };
  },

  async wrongCode(url: string) {
    const host = await startHost(url, { deviceId: "555666778", pin: "zz9zz9", answer: "accept" });
    const v = await session(url, "555666778", "ab3k9m");
    await ended(v.s);
    host.close();
    return { end: [v.s.phase, v.s.status, v.s.errorCode], streamed: v.streamed, hostLog: host.log };
  },

  async declined(url: string) {
    const host = await startHost(url, { deviceId: "555666779", pin: "ab3k9m", answer: "decline" });
    const v = await session(url, "555666779", "");
    await ended(v.s);
    host.close();
    return { end: [v.s.phase, v.s.status, v.s.errorCode], statuses: v.statuses };
  },

  async unknown(url: string) {
    const v = await session(url, "999888777", "ab3k9m");
    await ended(v.s);
    return { end: [v.s.phase, v.s.status, v.s.errorCode] };
  },
};
