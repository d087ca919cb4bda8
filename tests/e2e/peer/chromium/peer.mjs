// Headless Chromium as the remote peer of the connection core's end-to-end tests, with the
// same channel rules as aiortc_peer.py (see there). Descriptions cross as lines
// "desc <type> <base64 SDP>" on stdin and stdout; Chromium's are complete (gathered).
// Usage: node peer.mjs offer|answer
import { createInterface } from 'node:readline';
import { launch } from '../../chromium/chromium.mjs';

const mode = process.argv[2];
const { browser, page } = await launch();
// Lines may come before anyone asks for them: keep them.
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
await page.evaluate(() => {
  const say = (line) => window.report(line);
  const sha = async (data) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', data)))
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  const concat = (chunks, n) => {
    const all = new Uint8Array(n);
    let at = 0;
    for (const c of chunks) { all.set(c, at); at += c.length; }
    return all;
  };
  const sendSource = async (ch, n) => {
    const data = new Uint8Array(n);
    for (let i = 0; i < n; ++i) data[i] = ((i % 16384) * 131 + 7) & 255;
    ch.bufferedAmountLowThreshold = 1 << 20;
    let sent = 0;
    while (sent < n) {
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
    const label = ch.label;
    const chunks = [];
    let bytes = 0;
    ch.onmessage = async (e) => {
      const m = e.data;
      if (label === 'count') {
        if (typeof m !== 'string') bytes += m.byteLength;
        else if (m === 'end') ch.send(`count ${bytes}`);
      } else if (label === 'sink') {
        if (typeof m !== 'string') { chunks.push(new Uint8Array(m)); bytes += m.byteLength; }
        else if (m === 'end') {
          say(`sink end after ${bytes} bytes`);
          ch.send(`sha ${await sha(concat(chunks, bytes))} ${bytes}`);
          say(`sink digest sent, ${ch.bufferedAmount} bytes buffered`);
        }
      } else if (label === 'source' && typeof m === 'string' && m.startsWith('go ')) {
        sendSource(ch, Number(m.split(' ')[1]));
      } else if (label === 'options') {
        if (m === 'close-me') ch.close();
        else ch.send(`opts ${ch.ordered} ${ch.maxRetransmits} ${ch.maxPacketLifeTime} ${ch.protocol}`);
      }
    };
    ch.onclose = () => say('closed ' + label);
  };
  const pc = new RTCPeerConnection();
  window.pc = pc;
  pc.onconnectionstatechange = () => say('state ' + pc.connectionState);
  pc.ondatachannel = (e) => serve(e.channel);
  // A remote video track plays in a muted element; its decoded frames are reported.
  pc.ontrack = (e) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = new MediaStream([e.track]);
    document.body.appendChild(video);
    video.play().catch(() => {});
    setInterval(async () => {
      const stats = await pc.getStats(e.track);
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp') {
          say(`frames ${s.framesDecoded || 0} ${s.freezeCount || 0} ${s.nackCount || 0} ` +
              `${s.pliCount || 0}`);
        }
      });
    }, 250);
  };
  const own = pc.createDataChannel('from-peer',
    { ordered: false, maxPacketLifeTime: 3000, protocol: 'peer-proto' });
  own.onopen = () => own.send('hello from peer');
  window.describe = () => `desc ${pc.localDescription.type} ${btoa(pc.localDescription.sdp)}`;
});

const nextDescription = async () => {
  const [, type, text] = (await nextLine()).split(' ');
  return { type, sdp: Buffer.from(text, 'base64').toString() };
};

if (mode === 'offer') {
  console.log(await page.evaluate(async () => {
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    return describe();
  }));
  const answer = await nextDescription();
  await page.evaluate(async (d) => pc.setRemoteDescription(d), answer);
} else {
  const offer = await nextDescription();
  console.log(await page.evaluate(async (d) => {
    await pc.setRemoteDescription(d);
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    return describe();
  }, offer));
}
await new Promise((resolve) => lines.on('close', resolve));
await browser.close();
