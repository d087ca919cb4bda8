// Headless Chromium as the host session's test viewer: the WebRTC end only. The Python
// viewer (viewer.py) does signaling and the session's messages and drives this over stdio,
// one JSON object a line.
//   in:  {id, op: "answer", sdp, iceServers, relay, recordFrames}   out: {id, sdp}
//        with recordFrames, the RTP timestamp of every video frame handed to the decoder is
//          kept (an encoded transform on the receiver) until {id, op: "frames"} takes them
//        {id, op: "candidate", candidate, sdpMid, sdpMLineIndex}
//        {id, op: "send", label, data}   {id, op: "open", label}
//        {id, op: "stats"}   out: {id, framesDecoded, width, height, localType, remoteType,
//          and the inbound video counters pliCount, nackCount, keyFramesDecoded, ...}
//        {id, op: "pixels", points: [[fx, fy], ...]}   out: {id, width, height, rgb}
//        {id, op: "png", b64}   out: {id, width, height, rgb (Base64, R G B a pixel)} as
//          the page decodes the PNG
//        {id, op: "watch", points: [[x, y], ...]}   then {id, op: "watched"}
//          out: [[wall ms, rtpTimestamp, [grey, ...]], ...] per frame decoded since
//   out: {ev: "candidate" | "state" | "open" | "close" | "message", ...}
// Ends when stdin ends.
import readline from 'node:readline';
import { launchBrowser } from '../chromium/chromium.mjs';

const out = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const browser = await launchBrowser({ webrtc: true });
const context = await browser.newContext();
await context.grantPermissions(['camera', 'microphone'], { origin: 'http://localhost' });
const page = await context.newPage();
await page.route('http://localhost/**', (route) =>
  route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>viewer</title>' }));
await page.goto('http://localhost/');
await page.exposeFunction('emit', (o) => out(o));
page.on('pageerror', (e) => out({ ev: 'log', text: String(e) }));

await page.evaluate(() => {
  const channels = {};
  const hook = (ch) => {
    channels[ch.label] = ch;
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => window.emit({ ev: 'open', label: ch.label });
    ch.onclose = () => window.emit({ ev: 'close', label: ch.label });
    ch.onmessage = (e) => {
      if (typeof e.data === 'string') window.emit({ ev: 'message', label: ch.label, text: e.data });
      else {
        const bytes = new Uint8Array(e.data);
        let s = '';
        for (const b of bytes) s += String.fromCharCode(b);
        window.emit({ ev: 'message', label: ch.label, b64: btoa(s) });
      }
    };
    if (ch.readyState === 'open') window.emit({ ev: 'open', label: ch.label });
  };
  window.ops = {
    async answer({ sdp, iceServers, relay, recordFrames }) {
      const pc = new RTCPeerConnection({ iceServers: iceServers || [],
        iceTransportPolicy: relay ? 'relay' : 'all', encodedInsertableStreams: !!recordFrames });
      window.pc = pc;
      pc.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate) {
          window.emit({ ev: 'candidate', candidate: e.candidate.candidate,
            sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex });
        }
      };
      pc.onconnectionstatechange = () => window.emit({ ev: 'state', state: pc.connectionState });
      pc.ondatachannel = (e) => hook(e.channel);
      pc.ontrack = (e) => {
        if (recordFrames) {
          window.framesIn = [];
          const { readable, writable } = e.receiver.createEncodedStreams();
          readable.pipeThrough(new TransformStream({
            transform(frame, out) {
              const meta = frame.getMetadata();
              window.framesIn.push(meta.rtpTimestamp ?? frame.timestamp);
              out.enqueue(frame);
            },
          })).pipeTo(writable);
        }
        const v = document.createElement('video');
        v.muted = true;
        v.autoplay = true;
        v.srcObject = new MediaStream([e.track]);
        document.body.appendChild(v);
        window.video = v;
        v.play().catch(() => {});
      };
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      return { sdp: pc.localDescription.sdp };
    },
    async candidate({ candidate, sdpMid, sdpMLineIndex }) {
      await window.pc.addIceCandidate({ candidate, sdpMid, sdpMLineIndex });
      return {};
    },
    async send({ label, data }) {
      const ch = channels[label];
      if (!ch || ch.readyState !== 'open') return { sent: false };
      ch.send(data);
      return { sent: true };
    },
    async open({ label }) {
      hook(window.pc.createDataChannel(label));
      return {};
    },
    async stats() {
      const r = { framesDecoded: 0, connectionState: window.pc ? window.pc.connectionState : 'new' };
      if (!window.pc) return r;
      const report = await window.pc.getStats();
      let pair = null;
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          r.framesDecoded = s.framesDecoded || 0;
          r.width = s.frameWidth;
          r.height = s.frameHeight;
          for (const k of ['pliCount', 'nackCount', 'keyFramesDecoded', 'freezeCount',
            'framesDropped', 'packetsLost', 'bytesReceived']) r[k] = s[k] || 0;
        }
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId);
      });
      if (pair) {
        r.localType = report.get(pair.localCandidateId)?.candidateType;
        r.remoteType = report.get(pair.remoteCandidateId)?.candidateType;
      }
      return r;
    },
    // From now on, per decoded frame (requestVideoFrameCallback): the page's wall clock in
    // ms, the frame's RTP timestamp and the grey level at each [x, y] video pixel.
    async watch({ points }) {
      const v = window.video;
      if (!v) return { watching: false };
      window.watched = [];
      const xs = points.map((p) => p[0]), ys = points.map((p) => p[1]);
      const x0 = Math.min(...xs), y0 = Math.min(...ys);
      const w = Math.max(...xs) - x0 + 1, h = Math.max(...ys) - y0 + 1;
      const g = Object.assign(document.createElement('canvas'), { width: w, height: h })
        .getContext('2d', { willReadFrequently: true });
      const seen = (now, meta) => {
        const t = performance.timeOrigin + performance.now();
        g.drawImage(v, x0, y0, w, h, 0, 0, w, h);
        const d = g.getImageData(0, 0, w, h).data;
        const grey = points.map(([x, y]) => {
          const i = ((y - y0) * w + (x - x0)) * 4;
          return Math.round((d[i] + d[i + 1] + d[i + 2]) / 3);
        });
        window.watched.push([t, meta.rtpTimestamp, grey]);
        v.requestVideoFrameCallback(seen);
      };
      v.requestVideoFrameCallback(seen);
      return { watching: true };
    },
    async frames() {
      const out = window.framesIn || [];
      window.framesIn = [];
      return out;
    },
    async watched() {
      const out = window.watched || [];
      window.watched = [];
      return out;
    },
    async png({ b64 }) {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }),
        { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      const c = Object.assign(document.createElement('canvas'),
        { width: bitmap.width, height: bitmap.height });
      const g = c.getContext('2d', { willReadFrequently: true });
      g.drawImage(bitmap, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let s = '';
      for (let i = 0; i < d.length; i += 4) {
        s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
      }
      return { width: c.width, height: c.height, rgb: btoa(s) };
    },
    async pixels({ points }) {
      const v = window.video;
      if (!v || !v.videoWidth) return null;
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      const rgb = points.map(([fx, fy]) => {
        const x = Math.min(c.width - 1, Math.floor(fx * c.width));
        const y = Math.min(c.height - 1, Math.floor(fy * c.height));
        const d = g.getImageData(x, y, 1, 1).data;
        return [d[0], d[1], d[2]];
      });
      return { width: c.width, height: c.height, rgb };
    },
  };
});
out({ ev: 'ready' });

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  const req = JSON.parse(line);
  try {
    const result = await page.evaluate(([op, args]) => window.ops[op](args), [req.op, req]);
    out({ id: req.id, result });
  } catch (e) {
    out({ id: req.id, error: String(e) });
  }
});
lines.on('close', async () => {
  await browser.close();
  process.exit(0);
});
