// The driver of bench_host: viewers (npm ws) ask our host and a Chromium page acting as host
// for "unattended" sessions, alternating, one at a time and in bursts of five, and time
// ConnectToHost to the Offer. Each session is then ended by its host. Last, a flood of code
// requests at each host while it refuses them all. Prints the table and the goal line.
//   node bench_host.mjs <ws-url> <our-device-id> <rounds>
// Talks to bench_host on stdio: "END <viewer>..." -> "ENDED", "LOCK" -> "LOCKED".
import http from 'node:http';
import { createRequire } from 'node:module';
import readline from 'node:readline';
import { launchBrowser } from '../../tests/e2e/chromium/chromium.mjs';

const require = createRequire(import.meta.url);
const WebSocket = require('../../tests/e2e/signal/node_modules/ws');

const [url, oursId, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const pageId = '987654321';
const FLOOD = 200;

const input = readline.createInterface({ input: process.stdin });
const replies = [];
let waiter = null;
input.on('line', (l) => {
  if (waiter) {
    const w = waiter;
    waiter = null;
    w(l);
  } else replies.push(l);
});
const ask = (line) => new Promise((resolve) => {
  process.stdout.write(`${line}\n`);
  if (replies.length) resolve(replies.shift());
  else waiter = resolve;
});

// The Chromium host: registers, answers every request with ConnectionResponse and an offer of
// three data channels and an H.264 transceiver; refuses everything while flooded.
const progress = (t) => process.stderr.write(`# ${t}\n`);

// The page comes from a real HTTP server on loopback, as a browser host's page comes from a
// server: a page without an address of its own (one fulfilled by request interception) counts
// as public to Chromium, whose local-network checks then block its WebSocket to a loopback
// server before it connects (net::ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS, seen as 1006).
const pageServer = http.createServer((req, res) => {
  res.setHeader('content-type', 'text/html');
  res.end('<!doctype html><title>host</title>');
});
await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
const pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;
const browser = await launchBrowser({ webrtc: true });
const context = await browser.newContext();
await context.grantPermissions(['camera', 'microphone'], { origin: pageOrigin });
const page = await context.newPage();
page.on('console', (m) => progress(`page console: ${m.text()}`));
await page.goto(`${pageOrigin}/`);
progress('browser up');
const registering = page.evaluate(async ({ url, pageId }) => {
  const ws = new WebSocket(url);
  const send = (type, payload) => ws.send(JSON.stringify({ type, payload }));
  window.sessions = new Map();
  window.refuseAll = false;
  await new Promise((resolve, reject) => {
    ws.onopen = () => send('RegisterHost', { device_id: pageId, pin: 'abc234' });
    ws.onclose = (e) => {
      window.last = `closed ${e.code}`;
      reject(new Error(`the host page's WebSocket closed with ${e.code} before it registered`));
    };
    ws.onmessage = async (e) => {
      const m = JSON.parse(e.data);
      window.last = m.type;
      if (m.type === 'HostRegistered') resolve();
      if (m.type !== 'IncomingConnectionRequest') return;
      const viewer = m.payload.viewer_id;
      if (window.refuseAll) {
        send('ConnectionResponse', { viewer_id: viewer, accepted: false,
          reason: 'Too many wrong codes. Try again in a few minutes.' });
        return;
      }
      send('ConnectionResponse', { viewer_id: viewer, accepted: true });
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.sessions.set(viewer, pc);
      for (const label of ['control', 'input', 'files']) pc.createDataChannel(label);
      const video = pc.addTransceiver('video', { direction: 'sendonly' });
      const h264 = RTCRtpSender.getCapabilities('video').codecs
        .filter((c) => c.mimeType === 'video/H264');
      if (h264.length) video.setCodecPreferences(h264);
      pc.onicecandidate = (ev) => {
        if (ev.candidate && ev.candidate.candidate) {
          send('IceCandidate', { target_id: viewer, candidate: ev.candidate.candidate,
            sdp_mid: ev.candidate.sdpMid, sdp_mline_index: ev.candidate.sdpMLineIndex });
        }
      };
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      send('Offer', { target_id: viewer, sdp: offer.sdp });
    };
  });
  window.endSessions = (viewers) => {
    for (const v of viewers) {
      const pc = window.sessions.get(v);
      if (pc) pc.close();
      window.sessions.delete(v);
      send('EndSession', { target_id: v, reason: 'Host ended the session' });
    }
  };
}, { url, pageId });
const timer = setInterval(async () => progress(`page: ${await page.evaluate(() => window.last)}`), 3000);
await registering;
clearInterval(timer);
progress('page registered');

const open = () => new Promise((resolve, reject) => {
  const ws = new WebSocket(url);
  ws.on('open', () => resolve(ws));
  ws.on('error', reject);
});

// `count` viewers ask `target` at once; each gets its time to the Offer (ms) and viewer id.
async function burst(target, count, kind = 'unattended', until = 'Offer') {
  const sockets = await Promise.all(Array.from({ length: count }, open));
  const results = await new Promise((resolve) => {
    const out = [];
    sockets.forEach((ws) => {
      let viewer = null;
      let t0 = 0;
      ws.on('message', (data) => {
        const m = JSON.parse(data.toString('utf8'));
        if (m.type === 'ConnectionResponse') viewer = m.payload.viewer_id;
        if (m.type === until || (m.type === 'ConnectionResponse' && !m.payload.accepted)) {
          out.push({ ms: performance.now() - t0, viewer, refused: m.type !== until });
          if (out.length === count) resolve(out);
        }
      });
      t0 = performance.now();
      ws.send(JSON.stringify({ type: 'ConnectToHost', payload: {
        target_id: target, pin: '', auth_kind: kind, caller_name: 'Bench' } }));
    });
  });
  return { sockets, results };
}

async function endAt(target, results) {
  const viewers = results.map((r) => r.viewer).filter(Boolean);
  if (target === oursId) {
    const reply = await ask(`END ${viewers.join(' ')}`);
    if (reply !== 'ENDED') throw new Error(`our sessions did not end: ${reply}`);
  } else {
    await page.evaluate((v) => window.endSessions(v), viewers);
  }
}

const samples = { ours: { 1: [], 5: [] }, chromium: { 1: [], 5: [] } };
for (let round = 0; round < rounds; round++) {
  for (const size of [1, 5]) {
    // Alternating, and each side first in every other round.
    const order = round % 2 ? [pageId, oursId] : [oursId, pageId];
    for (const target of order) {
      progress(`round ${round} burst ${size} at ${target}`);
      const { sockets, results } = await burst(target, size);
      if (results.some((r) => r.refused)) throw new Error(`refused at ${target}`);
      samples[target === oursId ? 'ours' : 'chromium'][size].push(...results.map((r) => r.ms));
      await endAt(target, results);
      sockets.forEach((s) => s.terminate());
    }
  }
}

// The flood: every request refused at once (ours: the lockout; the page: refuseAll).
if ((await ask('LOCK')) !== 'LOCKED') throw new Error('no lockout');
await page.evaluate(() => { window.refuseAll = true; });
const flood = {};
for (const [name, target] of [['ours', oursId], ['chromium', pageId]]) {
  const t0 = performance.now();
  const { sockets, results } = await burst(target, FLOOD, 'pin', 'never');
  const seconds = (performance.now() - t0) / 1000;
  flood[name] = results.filter((r) => r.refused).length / seconds;
  sockets.forEach((s) => s.terminate());
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const f = (x) => x.toFixed(1).padStart(8);
console.log('host: ConnectToHost to Offer at the viewer, auto-accepted "unattended" (ms)');
console.log('side       burst  n     p50      p99   refusals/s (flood of 200)');
for (const side of ['ours', 'chromium']) {
  for (const size of [1, 5]) {
    const xs = samples[side][size];
    console.log(`${side.padEnd(10)} ${String(size).padStart(5)} ${String(xs.length).padStart(3)}` +
      ` ${f(pct(xs, 50))} ${f(pct(xs, 99))} ${size === 1 ? f(flood[side]) : ''}`);
  }
}
const ours = pct([...samples.ours[1], ...samples.ours[5]], 50);
const anchor = pct([...samples.chromium[1], ...samples.chromium[5]], 50);
const ratio = ours / anchor;
console.log(`goal offer_p50: ours ${ours.toFixed(1)} ms, anchor ${anchor.toFixed(1)} ms, ` +
  `ratio ${ratio.toFixed(2)} (target <= 0.5) ${ratio <= 0.5 ? 'PASS' : 'FAIL'}`);
await browser.close();
pageServer.close();
process.exit(0);
