// Headless Chromium as the remote peer of the connection core's end-to-end tests, with the
// same channel rules as aiortc_peer.py (see there). Descriptions cross as lines
// "desc <type> <base64 SDP>" on stdin and stdout; Chromium's are complete (gathered).
// Usage: node peer.mjs offer|answer
import { launchPeer } from './peer_common.mjs';

const mode = process.argv[2];
const { browser, page, nextDescription, closed } = await launchPeer();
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
await closed;
await browser.close();
