// Headless Chromium answering our offer relay-only through a TURN server: the "sink" channel
// answers the SHA-256 of what it got once "end" arrives, "source" sends the pattern asked for
// with "go <bytes>" and then its SHA-256; the selected pair's candidate types and the decoded
// frames of our video are reported. Descriptions cross as "desc <type> <base64 SDP>" lines.
// Usage: node chromium_relay.mjs <turn url> <user> <credential>
import { createInterface } from 'node:readline';
import { launch } from '../chromium/chromium.mjs';

const [url, username, credential] = process.argv.slice(2);
const { browser, page } = await launch({ title: 'relay peer' });
const lines = createInterface({ input: process.stdin });
const queued = [];
let waiting = null;
lines.on('line', (line) => {
  if (waiting) { const w = waiting; waiting = null; w(line); } else queued.push(line);
});
const nextLine = () => new Promise((resolve) => {
  if (queued.length) resolve(queued.shift()); else waiting = resolve;
});
await page.exposeFunction('report', (line) => console.log(line));
await page.evaluate(({ url, username, credential }) => {
  const say = (line) => window.report(line);
  const sha = async (data) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', data)))
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  const sendSource = async (ch, n) => {
    const data = new Uint8Array(n);
    for (let i = 0; i < n; ++i) data[i] = ((i % 16384) * 131 + 7) & 255;
    ch.bufferedAmountLowThreshold = 1 << 20;
    for (let sent = 0; sent < n;) {
      if (ch.bufferedAmount > (4 << 20)) {
        await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
        continue;
      }
      ch.send(data.subarray(sent, sent + 16384));
      sent += 16384;
    }
    ch.send('sha ' + await sha(data));
  };
  const serve = (ch) => {
    ch.binaryType = 'arraybuffer';
    const chunks = [];
    let bytes = 0;
    ch.onmessage = async (e) => {
      const m = e.data;
      if (ch.label === 'sink') {
        if (typeof m !== 'string') { chunks.push(new Uint8Array(m)); bytes += m.byteLength; }
        else if (m === 'end') {
          const all = new Uint8Array(bytes);
          let at = 0;
          for (const c of chunks) { all.set(c, at); at += c.length; }
          ch.send(`sha ${await sha(all)} ${bytes}`);
        }
      } else if (ch.label === 'source' && typeof m === 'string' && m.startsWith('go ')) {
        sendSource(ch, Number(m.split(' ')[1]));
      }
    };
  };
  const pc = new RTCPeerConnection({ iceServers: [{ urls: url, username, credential }],
    iceTransportPolicy: 'relay' });
  window.pc = pc;
  pc.ondatachannel = (e) => serve(e.channel);
  pc.onconnectionstatechange = async () => {
    say('state ' + pc.connectionState);
    if (pc.connectionState !== 'connected') return;
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type !== 'transport' || !s.selectedCandidatePairId) return;
      const p = stats.get(s.selectedCandidatePairId);
      say(`pair ${stats.get(p.localCandidateId).candidateType} ` +
          `${stats.get(p.remoteCandidateId).candidateType}`);
    });
  };
  pc.ontrack = (e) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = new MediaStream([e.track]);
    document.body.appendChild(video);
    video.play().catch(() => {});
    setInterval(async () => {
      (await pc.getStats(e.track)).forEach((s) => {
        if (s.type === 'inbound-rtp') say(`frames ${s.framesDecoded || 0}`);
      });
    }, 250);
  };
  window.describe = () => `desc ${pc.localDescription.type} ${btoa(pc.localDescription.sdp)}`;
}, { url, username, credential });

const [, type, text] = (await nextLine()).split(' ');
console.log(await page.evaluate(async (d) => {
  await pc.setRemoteDescription(d);
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  return describe();
}, { type, sdp: Buffer.from(text, 'base64').toString() }));
await new Promise((resolve) => lines.on('close', resolve));
await browser.close();
