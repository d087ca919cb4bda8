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
//        {id, op: "download", transferId, path, block, size}: one whole download run in
//          the page: it sends DownloadStart on "files", keeps that transfer's messages to
//          itself and compares each chunk's bytes with the expected content (below)
//          out: {id, info (DownloadInfo's payload), received (bytes), chunks,
//          indexes_in_order, complete, error, intact (`size` bytes, each as expected),
//          mismatch_at (the index of the first chunk that differs, or null)}
//        {id, op: "upload", transferId, path, block, size, window}: one whole upload of the
//          expected content run in the page: UploadStart, then, once the host's start ack
//          came, 12,288-byte chunks with at most `window` unacknowledged and only while
//          bufferedAmount is under 1 MiB   out: {id, start_acked, sent (chunks), bytes,
//          acks, acks_in_order, last_ack, complete, error}
//        the expected content: `block` (Base64) repeated to `size` bytes, each further copy
//          rotated 7 bytes further left (files_viewer.write_random's files); other messages
//          on "files" go out as "message" events while transfers run in the page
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
  // Transfers run whole in the page, by transfer ID: {take(type, payload) → whether the
  // message was the transfer's, close(text)}.
  const inPage = new Map();
  const takenInPage = (text) => {
    if (inPage.size === 0) return false;
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return false;
    }
    const t = inPage.get(m.payload?.transfer_id);
    return t !== undefined && t.take(m.type, m.payload);
  };
  const hook = (ch) => {
    channels[ch.label] = ch;
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => window.emit({ ev: 'open', label: ch.label });
    ch.onclose = () => {
      if (ch.label === 'files') {
        for (const t of [...inPage.values()]) t.close('the files channel closed');
      }
      window.emit({ ev: 'close', label: ch.label });
    };
    ch.onmessage = (e) => {
      if (typeof e.data === 'string') {
        if (ch.label === 'files' && takenInPage(e.data)) return;
        window.emit({ ev: 'message', label: ch.label, text: e.data });
      }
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
  const write = (ch, data) => {
    ch.send(data);
    if (!ch.written) {
      ch.written = true;
      if (ch.fromHost) guardFirst(ch, data, 1);
    }
  };
  const filesChannel = () => {
    const ch = channels.files;
    if (!ch || ch.readyState !== 'open') throw new Error('the files channel is not open');
    return ch;
  };
  const CHUNK = 12288;
  // The host's ack of an UploadStart, 2^64 - 1: this literal and JSON.parse both round it to
  // the same double, 2^64, which no chunk index comes near.
  const START_ACK = 18446744073709551615;
  // The bytes [offset, offset + n) of the expected content, as a one-byte string: copy k of
  // the block starts 7k bytes into it, so any range is one slice of the block twice over, or
  // two across a copy's end. Slices and === on such strings are native and cheap.
  const content = (b64) => {
    const block = atob(b64);
    const m = block.length;
    const twice = block + block;
    return (offset, n) => {
      let s = '';
      while (n > 0) {
        const k = Math.floor(offset / m);
        const j = offset - k * m;
        const start = (j + 7 * (k % m)) % m;
        const len = Math.min(n, m - j);
        s += twice.substring(start, start + len);
        offset += len;
        n -= len;
      }
      return s;
    };
  };
  const decoded = (b64) => {
    try {
      return atob(b64);
    } catch {
      return null;
    }
  };
  // Registers a transfer under `id` whose messages go to `take` (its end to the report `r`)
  // and runs `start`, which sends its request; resolves to `r` at the transfer's last message
  // or the channel's close.
  const inPageTransfer = (id, r, take, start) => new Promise((resolve, reject) => {
    if (inPage.has(id)) throw new Error(`transfer ${id} already runs in the page`);
    const end = () => {
      inPage.delete(id);
      resolve(r);
    };
    inPage.set(id, {
      take: (type, p) => {
        if (type === 'TransferComplete') r.complete = true;
        else if (type === 'TransferError') r.error = p.error;
        else return take(type, p);
        end();
        return true;
      },
      close: (text) => {
        r.error = text;
        end();
      },
    });
    try {
      start();
    } catch (e) {
      inPage.delete(id);
      reject(e);
    }
  });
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
      write(ch, data);
      return { sent: true };
    },
    async download({ transferId, path, block, size }) {
      const ch = filesChannel();
      const expected = content(block);
      const r = { info: null, received: 0, chunks: 0, indexes_in_order: true, complete: false,
        error: null, mismatch_at: null };
      await inPageTransfer(transferId, r, (type, p) => {
        if (type === 'DownloadInfo') {
          r.info = p;
        } else if (type === 'Chunk') {
          const data = decoded(p.data_base64);
          if (r.mismatch_at === null &&
            (data === null || data !== expected(r.received, data.length))) r.mismatch_at = p.chunk_index;
          if (data !== null) r.received += data.length;
          r.indexes_in_order &&= p.chunk_index === r.chunks;
          r.chunks += 1;
        } else {
          return false;
        }
        return true;
      }, () => write(ch, JSON.stringify({ type: 'DownloadStart',
        payload: { transfer_id: transferId, remote_path: path } })));
      r.intact = r.mismatch_at === null && r.received === size;
      return r;
    },
    async upload({ transferId, path, block, size, window: room }) {
      const ch = filesChannel();
      const expected = content(block);
      const total = Math.max(1, Math.ceil(size / CHUNK));
      const r = { start_acked: false, sent: 0, bytes: 0, acks: 0, acks_in_order: true,
        last_ack: -1, complete: false, error: null };
      const head = `{"type":"Chunk","payload":{"transfer_id":${JSON.stringify(transferId)},"chunk_index":`;
      const tail = `,"total_chunks":${total},"data_base64":"`;
      const high = 1 << 20;
      let waitingLow = false;
      // Sends what the window and the channel's buffer have room for.
      const pump = () => {
        while (r.start_acked && !r.complete && r.error === null && r.sent < total &&
          r.sent - (r.last_ack + 1) < room) {
          if (ch.bufferedAmount > high) {
            if (!waitingLow) {
              waitingLow = true;
              ch.bufferedAmountLowThreshold = high / 4;
              ch.addEventListener('bufferedamountlow', () => {
                waitingLow = false;
                pump();
              }, { once: true });
            }
            return;
          }
          const offset = r.sent * CHUNK;
          const n = Math.min(CHUNK, size - offset);
          write(ch, `${head}${r.sent}${tail}${btoa(expected(offset, n))}"}}`);
          r.sent += 1;
          r.bytes += n;
        }
      };
      return inPageTransfer(transferId, r, (type, p) => {
        if (type !== 'ChunkAck') return false;
        if (p.chunk_index === START_ACK) {
          r.start_acked = true;
        } else {
          r.acks_in_order &&= p.chunk_index === r.last_ack + 1;
          r.last_ack = p.chunk_index;
          r.acks += 1;
        }
        pump();
        return true;
      }, () => write(ch, JSON.stringify({ type: 'UploadStart',
        payload: { transfer_id: transferId, remote_path: path, file_size: size } })));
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
