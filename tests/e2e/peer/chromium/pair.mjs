// Chromium to Chromium data-channel throughput between two browser processes, the anchor of
// the data-channel benchmark. Sends <MiB> in 16 KiB messages, the sender keeping
// bufferedAmount under 4 MiB, and prints "rate <MB/s>" for each of <rounds> runs.
// The two pages are the shared peer pages (peer_common.mjs); no stdin lines are used.
// Usage: node pair.mjs <MiB> <rounds>
import { launchPeer } from './peer_common.mjs';

const mib = Number(process.argv[2] || '128');
const rounds = Number(process.argv[3] || '1');
const a = await launchPeer({ title: 'sender' });
const b = await launchPeer({ title: 'receiver' });
const describe = async (side) => side.page.evaluate(async () => {
  const pc = window.pc;
  await window.gathered(pc);
  return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
});
await b.page.evaluate(() => {
  window.pc = new RTCPeerConnection();
  window.received = 0;
  window.pc.ondatachannel = (e) => {
    e.channel.binaryType = 'arraybuffer';
    e.channel.onmessage = (m) => { window.received += m.data.byteLength; };
  };
});
await a.page.evaluate(async () => {
  window.pc = new RTCPeerConnection();
  window.ch = window.pc.createDataChannel('bench');
  await window.pc.setLocalDescription(await window.pc.createOffer());
});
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
await a.browser.close();
await b.browser.close();
// The shared pages keep stdin open: leave without waiting for its end.
process.exit(0);
