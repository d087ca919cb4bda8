// Two Chromium processes, direct or relay-only through one TURN server: "rate <MB/s>" for
// <MiB> sent in 16 KiB messages with bufferedAmount under 4 MiB, then "rtt <ms>", the median
// round trip of <pings> small messages echoed by the other side. The pages are cross-origin
// isolated (COOP and COEP), so that performance.now() is not coarsened.
// Usage: node chromium_pair.mjs direct|udp|tcp <turn url> <MiB> <pings>
import { launchBrowser } from '../../tests/e2e/chromium/chromium.mjs';

const [mode, url, mib, pings] = process.argv.slice(2);
const config = mode === 'direct' ? {}
  : { iceServers: [{ urls: url, username: 'alice', credential: 'secret' }],
      iceTransportPolicy: 'relay' };

async function open(title) {
  const browser = await launchBrowser({ webrtc: true });
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin: 'http://localhost' });
  const page = await context.newPage();
  await page.route('http://localhost/**', (route) => route.fulfill({
    contentType: 'text/html',
    headers: { 'Cross-Origin-Opener-Policy': 'same-origin',
               'Cross-Origin-Embedder-Policy': 'require-corp' },
    body: `<!doctype html><title>${title}</title>` }));
  await page.goto('http://localhost/');
  await page.evaluate((c) => {
    window.pc = new RTCPeerConnection(c);
    window.gathered = () => new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
      setTimeout(resolve, 10000);
    });
  }, config);
  return { browser, page };
}

const a = await open('sender');
const b = await open('receiver');
console.log(`isolated ${await a.page.evaluate(() => self.crossOriginIsolated)}`);
const describe = (side) => side.page.evaluate(async () => {
  await window.gathered();
  return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
});
await b.page.evaluate(() => {
  window.received = 0;
  pc.ondatachannel = (e) => {
    e.channel.binaryType = 'arraybuffer';
    e.channel.onmessage = (m) => {
      if (typeof m.data === 'string') e.channel.send(m.data);
      else window.received += m.data.byteLength;
    };
  };
});
await a.page.evaluate(async () => {
  window.ch = pc.createDataChannel('bench');
  ch.binaryType = 'arraybuffer';
  await pc.setLocalDescription(await pc.createOffer());
});
const offer = await describe(a);
await b.page.evaluate(async (o) => {
  await pc.setRemoteDescription(o);
  await pc.setLocalDescription(await pc.createAnswer());
}, offer);
const answer = await describe(b);
await a.page.evaluate(async (d) => {
  await pc.setRemoteDescription(d);
  if (ch.readyState !== 'open') {
    await new Promise((r) => ch.addEventListener('open', r, { once: true }));
  }
}, answer);
console.log(`pair ${await a.page.evaluate(async () => {
  const stats = await pc.getStats();
  let out = 'unknown';
  stats.forEach((s) => {
    if (s.type !== 'transport' || !s.selectedCandidatePairId) return;
    const p = stats.get(s.selectedCandidatePairId);
    out = `${stats.get(p.localCandidateId).candidateType} ` +
      `${stats.get(p.remoteCandidateId).candidateType}`;
  });
  return out;
})}`);

const total = Number(mib) * 1024 * 1024;
const start = Date.now();
const sending = a.page.evaluate(async (n) => {
  const chunk = new Uint8Array(16384);
  ch.bufferedAmountLowThreshold = 1 << 20;
  let sent = 0;
  while (sent < n) {
    if (ch.bufferedAmount > (4 << 20)) {
      await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
      continue;
    }
    ch.send(chunk);
    sent += chunk.length;
  }
}, total);
await b.page.waitForFunction((t) => window.received >= t, total, { polling: 5, timeout: 0 });
await sending;
console.log(`rate ${(total / 1e6 / ((Date.now() - start) / 1000)).toFixed(1)}`);
const rtt = await a.page.evaluate(async (n) => {
  const out = [];
  for (let i = 0; i < n; ++i) {
    const t = performance.now();
    const back = new Promise((r) => ch.addEventListener('message', r, { once: true }));
    ch.send('ping');
    await back;
    out.push(performance.now() - t);
  }
  out.sort((x, y) => x - y);
  return out[Math.floor(n / 2)];
}, Number(pings));
console.log(`rtt ${rtt.toFixed(3)}`);
await a.browser.close();
await b.browser.close();
