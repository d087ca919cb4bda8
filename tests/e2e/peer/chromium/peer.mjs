// Headless Chromium as the remote peer of the connection core's end-to-end tests, with the
// same channel rules as aiortc_peer.py (see there). Descriptions cross as lines
// "desc <type> <base64 SDP>" on stdin and stdout; Chromium's are complete (gathered). As the
// answerer it answers every further offer too (an ICE restart). With "mdns" the browser runs
// as a user's does, its host addresses behind ".local" names.
// Usage: node peer.mjs offer|answer [mdns]
import { launchPeer } from './peer_common.mjs';

const mode = process.argv[2];
const { browser, page, nextLine, closed } = await launchPeer(
  { hideAddresses: process.argv[3] === 'mdns' });
await page.evaluate(() => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  pc.onconnectionstatechange = () => say('state ' + pc.connectionState);
  pc.ondatachannel = (e) => serve(e.channel);
  pc.ontrack = (e) => watchTrack(pc, e.track);
  const own = pc.createDataChannel('from-peer',
    { ordered: false, maxPacketLifeTime: 3000, protocol: 'peer-proto' });
  own.onopen = () => own.send('hello from peer');
  window.describe = () => `desc ${pc.localDescription.type} ${btoa(pc.localDescription.sdp)}`;
});

const parse = (line) => {
  const [, type, text] = line.split(' ');
  return { type, sdp: Buffer.from(text, 'base64').toString() };
};

const answer = (offer) => page.evaluate(async (d) => {
  await pc.setRemoteDescription(d);
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  return describe();
}, offer);

// Lines after the first description: further offers.
const serveLines = async () => {
  for (;;) {
    const line = await nextLine();
    if (line.startsWith('desc offer ')) console.log(await answer(parse(line)));
  }
};

if (mode === 'offer') {
  console.log(await page.evaluate(async () => {
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    return describe();
  }));
  const remote = parse(await nextLine());
  await page.evaluate(async (d) => pc.setRemoteDescription(d), remote);
} else {
  console.log(await answer(parse(await nextLine())));
}
serveLines();
await closed;
await browser.close();
