// Headless Chromium as the host session's test viewer: the WebRTC end only. The Python
// viewer (viewer.py) does signaling and the session's messages and drives this over stdio,
// one JSON object a line.
//   in:  {id, op: "answer", sdp, iceServers, relay, recordFrames}   out: {id, sdp}
//        with recordFrames, the RTP timestamp of every video frame handed to the decoder is
//          kept (an encoded transform on the receiver) until {id, op: "frames"} takes them
//        {id, op: "candidate", candidate, sdpMid, sdpMLineIndex}
//        {id, op: "send", label, data}: the first write on a channel the host opened is
//          written again while the browser counts nothing sent on it (see guardFirst)
//        {id, op: "open", label}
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
  // Chromium now and then drops the first message a page writes on a channel the other end
  // has just opened: send() returns, the channel stays open, but its `messagesSent` stays 0
  // and nothing leaves. So the channel's count is read every 2 s after that first write, and
  // the message goes again, at most five writes in all, while the count still says nothing
  // left. A message the browser counted is never written again: the host takes a second
  // AuthStart as a second guess.
  const sentOn = async (ch) => {
    let sent = null;
    (await window.pc.getStats()).forEach((r) => {
      if (r.type === 'data-channel' && r.label === ch.label && typeof r.messagesSent === 'number' &&
        (ch.id === null || r.dataChannelIdentifier === ch.id)) sent = r.messagesSent;
    });
    return sent;
  };
  const guardFirst = (ch, data, writes) => setTimeout(async () => {
    if (ch.readyState !== 'open' || (await sentOn(ch)) !== 0) return;
    window.emit({ ev: 'log', text: `"${ch.label}": nothing left after ${writes} write(s); written again` });
    ch.send(data);
    if (writes + 1 < 5) guardFirst(ch, data, writes + 1);
  }, 2000);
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
      pc.ondatachannel = (e) => {
        e.channel.fromHost = true;
        hook(e.channel);
      };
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
      if (!ch.written) {
        ch.written = true;
        if (ch.fromHost) guardFirst(ch, data, 1);
      }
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
      // Each point is copied into a pixel of its own: points far apart cost no more than
      // points close together.
      const g = Object.assign(document.createElement('canvas'), { width: points.length, height: 1 })
        .getContext('2d', { willReadFrequently: true });
      g.imageSmoothingEnabled = false;
      const seen = (now, meta) => {
        const t = performance.timeOrigin + performance.now();
        points.forEach(([x, y], i) => g.drawImage(v, x, y, 1, 1, i, 0, 1, 1));
        const d = g.getImageData(0, 0, points.length, 1).data;
        const grey = points.map((_, i) => Math.round((d[4 * i] + d[4 * i + 1] + d[4 * i + 2]) / 3));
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
