// Headless Chromium as the other side of an offer and answer with the peer-connection layer.
// Descriptions cross as lines "desc <type> <base64 SDP>" on stdin and stdout.
//   node chromium_peer.mjs answer: reads an offer, prints its answer and then
//     "media <kind> <direction>" for each transceiver and "sections <m-line kinds>".
//   node chromium_peer.mjs offer: offers a data channel and a receive-only video section,
//     reads the answer, prints "accepted <signaling state>" or "refused <error>".
// Exits at end of input.
import { createInterface } from 'node:readline';
import { launch } from '../chromium/chromium.mjs';

const mode = process.argv[2];
const { browser, page } = await launch({ title: 'offer-answer' });
const lines = createInterface({ input: process.stdin });
const queued = [];
let waiting = null;
lines.on('line', (line) => {
  if (waiting) { const w = waiting; waiting = null; w(line); } else queued.push(line);
});
const nextLine = () => new Promise((resolve) => {
  if (queued.length) resolve(queued.shift()); else waiting = resolve;
});
const nextDescription = async () => {
  const [, type, text] = (await nextLine()).split(' ');
  return { type, sdp: Buffer.from(text, 'base64').toString() };
};
const encode = (d) => `desc ${d.type} ${Buffer.from(d.sdp).toString('base64')}`;

if (mode === 'answer') {
  const offer = await nextDescription();
  const out = await page.evaluate(async (d) => {
    try {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      await pc.setRemoteDescription(d);
      await pc.setLocalDescription(await pc.createAnswer());
      const media = pc.getTransceivers().map((t) => `media ${t.receiver.track.kind} ${t.currentDirection}`);
      const sections = pc.localDescription.sdp.split('\r\n').filter((l) => l.startsWith('m='))
        .map((l) => l.slice(2).split(' ')[0]);
      return { answer: { type: 'answer', sdp: pc.localDescription.sdp }, media, sections };
    } catch (e) {
      return { error: String(e) };
    }
  }, offer);
  if (out.error) {
    console.log(`refused ${out.error}`);
  } else {
    console.log(encode(out.answer));
    for (const m of out.media) console.log(m);
    console.log(`sections ${out.sections.join(' ')}`);
  }
} else {
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.createDataChannel('from-peer');
    pc.addTransceiver('video', { direction: 'recvonly' });
    await pc.setLocalDescription(await pc.createOffer());
    return { type: 'offer', sdp: pc.localDescription.sdp };
  });
  console.log(encode(offer));
  const answer = await nextDescription();
  console.log(await page.evaluate(async (d) => {
    try {
      await window.pc.setRemoteDescription(d);
      return `accepted ${window.pc.signalingState}`;
    } catch (e) {
      return `refused ${e}`;
    }
  }, answer));
}
await new Promise((resolve) => lines.on('close', resolve));
await browser.close();
