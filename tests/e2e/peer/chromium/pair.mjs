// Chromium to Chromium data-channel throughput between two browser processes, the anchor of
// the data-channel, tunnel and TURN benchmarks. Sends <MiB> in 16 KiB messages, the sender
// keeping bufferedAmount under 4 MiB, and prints "round" as each of <rounds> runs starts and
// "rate <MB/s>" as it ends.
// With a path, both ends go direct or relay-only through the TURN server <turn url> ("udp",
// "tcp"); then it prints the selected pair's candidate types ("pair <local> <remote>") and
// "rtt <ms>", the median round trip of <pings> small messages echoed by the other side, timed
// on cross-origin isolated pages.
// The two pages are the shared peer pages (peer_common.mjs); no stdin lines are used.
// Usage: node pair.mjs <MiB> <rounds> [direct|udp|tcp <turn url> <pings>]
import { launchPeer } from './peer_common.mjs';

const mib = Number(process.argv[2] || '128');
const rounds = Number(process.argv[3] || '1');
const [mode, url, pings] = process.argv.slice(4);
const config = !mode || mode === 'direct' ? {}
  : { iceServers: [{ urls: url, username: 'alice', credential: 'secret' }], iceTransportPolicy: 'relay' };
const a = await launchPeer({ title: 'sender', isolated: Boolean(mode) });
const b = await launchPeer({ title: 'receiver', isolated: Boolean(mode) });
const describe = async (side) => side.page.evaluate(async () => {
  const pc = window.pc;
  await window.gathered(pc);
  return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
});
await b.page.evaluate((c) => {
  window.pc = new RTCPeerConnection(c);
  window.received = 0;
  window.pc.ondatachannel = (e) => {
    e.channel.binaryType = 'arraybuffer';
    e.channel.onmessage = (m) => {
      if (typeof m.data === 'string') e.channel.send(m.data);
      else window.received += m.data.byteLength;
    };
  };
}, config);
await a.page.evaluate(async (c) => {
  window.pc = new RTCPeerConnection(c);
  window.ch = window.pc.createDataChannel('bench');
  await window.pc.setLocalDescription(await window.pc.createOffer());
}, config);
const offer = await describe(a);
const answer = await b.page.evaluate(async (o) => {
  await window.pc.setRemoteDescription(o);
  await window.pc.setLocalDescription(await window.pc.createAnswer());
  return null;
}, offer).then(() => describe(b));
await a.page.evaluate(async (d) => {
  await window.pc.setRemoteDescription(d);
  if (window.ch.readyState !== 'open') {
    await new Promise((r) => window.ch.addEventListener('open', r, { once: true }));
  }
}, answer);
for (let round = 0; round < rounds; ++round) {
  const total = mib * 1024 * 1024;
  const target = (await b.page.evaluate(() => window.received)) + total;
  console.log('round');
  const start = Date.now();
  const sending = a.page.evaluate(async (n) => {
    const ch = window.ch;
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
  await b.page.waitForFunction((t) => window.received >= t, target, { polling: 5, timeout: 0 });
  await sending;
  const seconds = (Date.now() - start) / 1000;
  console.log(`rate ${(total / 1e6 / seconds).toFixed(1)}`);
}
if (mode) {
  console.log(`isolated ${await a.page.evaluate(() => self.crossOriginIsolated)}`);
  console.log(`pair ${await a.page.evaluate(async () => {
    const stats = await window.pc.getStats();
    let out = 'unknown';
    stats.forEach((s) => {
      if (s.type !== 'transport' || !s.selectedCandidatePairId) return;
      const p = stats.get(s.selectedCandidatePairId);
      out = `${stats.get(p.localCandidateId).candidateType} ${stats.get(p.remoteCandidateId).candidateType}`;
    });
    return out;
  })}`);
  const rtt = await a.page.evaluate(async (n) => {
    const ch = window.ch;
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
}
await a.browser.close();
await b.browser.close();
// The shared pages keep stdin open: leave without waiting for its end.
process.exit(0);
