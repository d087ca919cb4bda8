// Headless Chromium answering our offer relay-only through a TURN server, with the channel
// rules of the connection tests' peer ("sink" answers the SHA-256 of what it got once "end"
// arrives, "source" sends the pattern asked for with "go <bytes>" and then its SHA-256). It
// reports the selected pair's candidate types, the decoded frames of our video and, every
// second, "progress <sink bytes received> <source bytes sent>".
// Usage: node chromium_relay.mjs <turn url> <user> <credential>
import { launchPeer } from '../peer/chromium/peer_common.mjs';

const [url, username, credential] = process.argv.slice(2);
const { browser, page, nextDescription, closed } = await launchPeer({ title: 'relay peer' });
await page.evaluate(({ url, username, credential }) => {
  const pc = new RTCPeerConnection({ iceServers: [{ urls: url, username, credential }],
    iceTransportPolicy: 'relay' });
  window.pc = pc;
  pc.ondatachannel = (e) => serve(e.channel);
  pc.ontrack = (e) => watchTrack(pc, e.track);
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
  setInterval(() => say(`progress ${progress.sink} ${progress.source}`), 1000);
  window.describe = () => `desc ${pc.localDescription.type} ${btoa(pc.localDescription.sdp)}`;
}, { url, username, credential });

const offer = await nextDescription();
console.log(await page.evaluate(async (d) => {
  await pc.setRemoteDescription(d);
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  return describe();
}, offer));
await closed;
await browser.close();
