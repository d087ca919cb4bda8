// The anchor viewer: the least a page does to show a host's picture. One WebSocket, ConnectToHost,
// the answer and trickled candidates, the four Auth messages with the same key-exchange calls,
// and the track in a plain <video>; no framework and no statistics.
import { dtlsFingerprint, fromBase64, toBase64, ViewerKeyExchange } from "../../desktop/ui/src/viewer/pake";

interface Run {
  firstFrameMs: number | null;
  marks: Record<string, number>;
  error: string | null;
  pc: RTCPeerConnection | null;
}

const run: Run = { firstFrameMs: null, marks: {}, error: null, pc: null };

function start(o: { signalUrl: string; targetId: string; password: string }) {
  const t0 = performance.now();
  const mark = (name: string) => (run.marks[name] ??= performance.now() - t0);
  const ws = new WebSocket(o.signalUrl);
  const pc = new RTCPeerConnection({ iceServers: [] });
  run.pc = pc;
  const send = (m: unknown) => ws.send(JSON.stringify(m));
  const video = document.createElement("video");
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  video.style.cssText = "position:fixed;inset:0;width:100%;height:100%;object-fit:contain;background:#000";
  document.body.append(video);
  let track: MediaStream | null = null;
  let verified = false;
  const show = () => {
    if (!verified || !track) return;
    video.srcObject = track;
    mark("stream");
    video.addEventListener("loadeddata", () => mark("loadeddata"), { once: true });
    video.requestVideoFrameCallback(() => (run.firstFrameMs = performance.now() - t0));
  };
  const exchange = new ViewerKeyExchange("unattended", o.password, o.targetId);
  pc.onconnectionstatechange = () => mark(`pc ${pc.connectionState}`);
  pc.ontrack = (e) => {
    track = e.streams[0] ?? new MediaStream([e.track]);
    show();
  };
  pc.onicecandidate = (e) => {
    if (e.candidate)
      send({ type: "IceCandidate", payload: { target_id: o.targetId, candidate: e.candidate.candidate, sdp_mid: e.candidate.sdpMid, sdp_mline_index: e.candidate.sdpMLineIndex } });
  };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    if (ch.label !== "control") return;
    const authStart = () => ch.send(JSON.stringify({ type: "AuthStart", payload: { kind: "unattended", x: toBase64(exchange.message) } }));
    if (ch.readyState === "open") authStart();
    else ch.onopen = authStart;
    ch.onmessage = (m) => {
      const msg = JSON.parse(typeof m.data === "string" ? m.data : new TextDecoder().decode(m.data));
      mark(`control ${msg.type}`);
      if (msg.type === "AuthReply") {
        const { proof } = exchange.finish(fromBase64(msg.payload.y), fromBase64(msg.payload.mac),
          dtlsFingerprint(pc.remoteDescription?.sdp) ?? "", dtlsFingerprint(pc.localDescription?.sdp) ?? "");
        ch.send(JSON.stringify({ type: "AuthConfirm", payload: { mac: toBase64(proof) } }));
      } else if (msg.type === "AuthResult") {
        if (msg.payload?.ok !== true) run.error = "refused";
        verified = true;
        show();
      }
    };
  };
  let haveRemote = false;
  const early: RTCIceCandidateInit[] = [];
  ws.onopen = () => {
    mark("ws open");
    send({ type: "ConnectToHost", payload: { target_id: o.targetId, pin: "", auth_kind: "unattended", caller_name: "Anchor", session_kind: "desktop" } });
  };
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    mark(`signal ${m.type}`);
    const p = m.payload ?? {};
    if (m.type === "Offer") {
      await pc.setRemoteDescription({ type: "offer", sdp: p.sdp });
      haveRemote = true;
      for (const c of early.splice(0)) void pc.addIceCandidate(c).catch(() => {});
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      send({ type: "Answer", payload: { target_id: o.targetId, sdp: answer.sdp } });
      mark("answer sent");
    } else if (m.type === "IceCandidate" && p.candidate) {
      const c = { candidate: p.candidate, sdpMid: p.sdp_mid ?? p.sdpMid ?? null, sdpMLineIndex: p.sdp_mline_index ?? p.sdpMLineIndex ?? 0 };
      if (haveRemote) void pc.addIceCandidate(c).catch(() => {});
      else early.push(c);
    } else if (m.type === "Error" || m.type === "EndSession" || (m.type === "ConnectionResponse" && p.accepted !== true)) {
      run.error = `${m.type}: ${JSON.stringify(p)}`;
    } else if (m.type === "Ping") send({ type: "Pong" });
  };
}

async function framesDecoded(): Promise<number> {
  let n = 0;
  const report = await run.pc?.getStats();
  report?.forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") n = s.framesDecoded ?? 0;
  });
  return n;
}

(window as unknown as Record<string, unknown>).bench = {
  start,
  result: () => ({ firstFrameMs: run.firstFrameMs, error: run.error }),
  marks: () => run.marks,
  framesDecoded,
};
