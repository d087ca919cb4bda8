// Headless Chromium as the ICE peer of the agent's end-to-end test. In "offer" mode Chromium
// offers a data channel and is answered with the agent's credentials and candidate (the answer
// makes the agent the DTLS client, which stays silent); in "answer" mode Chromium answers an
// offer carrying them. Reports on stdout:
//   {"sdp": ...}            Chromium's description once its gathering is complete
//   ice <state> <pair>      when its ICE connection state reaches connected and its checks
//                           are over: <pair> is "local->remote" as Chromium selected it
//   {"sdp": ...}, restarted <state> <pair>
//                           with a second ufrag and pwd, in offer mode: Chromium's offer after
//                           restartIce(), then its state once a pair of the new ufrag is
//                           selected
//   closed                  once "close" arrives on stdin (or stdin ends) and the connection
//                           is closed: the test says when it has seen what it waits for, so
//                           no wall-clock window decides the outcome on a loaded machine
// Usage: node ice_peer.mjs offer|answer <ufrag> <pwd> <candidate value>
//                          [<ufrag after restart> <pwd after restart>]
import { createInterface } from 'node:readline';

import { launch } from '../../chromium/chromium.mjs';

const [mode, ufrag, pwd, candidate, ufrag2, pwd2] = process.argv.slice(2);
// Resolves on the first "close" line from the test, or when stdin ends.
const stdinLines = createInterface({ input: process.stdin });
const closeAsked = new Promise((resolve) => {
  stdinLines.on('line', (line) => { if (line.trim() === 'close') resolve(); });
  stdinLines.on('close', resolve);
});

const { browser, page } = await launch({ title: 'ice' });
try {
  const description = await page.evaluate(async ([mode, ufrag, pwd, candidate]) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    const ours = (mid, setup, ufrag, pwd) => ['v=0', 'o=- 1 1 IN IP4 0.0.0.0', 's=-', 't=0 0',
      `a=group:BUNDLE ${mid}`, 'a=ice-options:trickle',
      'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
      `a=ice-ufrag:${ufrag}`, `a=ice-pwd:${pwd}`,
      `a=fingerprint:sha-256 ${Array(32).fill('AB').join(':')}`, `a=setup:${setup}`,
      `a=mid:${mid}`, 'a=sctp-port:5000', `a=candidate:${candidate}`, 'a=end-of-candidates',
      ''].join('\r\n');
    window.ours = ours;
    const gathered = () => window.gathered(pc);
    if (mode === 'offer') {
      pc.createDataChannel('probe');
      await pc.setLocalDescription(await pc.createOffer());
      await gathered();
      const sdp = pc.localDescription.sdp;
      const mid = /a=mid:(\S+)/.exec(sdp)[1];
      await pc.setRemoteDescription({ type: 'answer', sdp: ours(mid, 'active', ufrag, pwd) });
      return sdp;
    }
    await pc.setRemoteDescription({ type: 'offer', sdp: ours('0', 'actpass', ufrag, pwd) });
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered();
    return pc.localDescription.sdp;
  }, [mode, ufrag, pwd, candidate]);
  console.log(JSON.stringify({ sdp: description }));

  // The nominated pair Chromium's transport has selected, once its checks are over (every pair
  // succeeded or failed, so the choice is settled), whose local candidate carries `ufrag` (any,
  // when not given). As the controlled side Chromium selects a pair of its own before the
  // nomination arrives.
  const selected = async (wanted) => page.evaluate(async (wanted) => {
    const pc = window.pc;
    const done = () => ['connected', 'completed', 'failed'].includes(pc.iceConnectionState);
    for (let i = 0; i < 200 && !done(); ++i) await new Promise((r) => setTimeout(r, 100));
    let pair = '';
    for (let i = 0; i < 100; ++i) {
      const stats = await pc.getStats();
      let settled = true;
      pair = '';
      stats.forEach((s) => {
        if (s.type === 'candidate-pair' && !['succeeded', 'failed'].includes(s.state)) {
          settled = false;
        }
        if (s.type !== 'transport' || !s.selectedCandidatePairId) return;
        const chosen = stats.get(s.selectedCandidatePairId);
        if (!chosen.nominated) return;  // controlled: our nomination has not arrived yet
        const local = stats.get(chosen.localCandidateId);
        const remote = stats.get(chosen.remoteCandidateId);
        if (wanted && local.usernameFragment !== wanted) return;
        const at = (c) => (c.address.includes(':') ? `[${c.address}]` : c.address) + `:${c.port}`;
        pair = `${at(local)}->${at(remote)}`;
      });
      if (pair && settled) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    return `${pc.iceConnectionState} ${pair}`;
  }, wanted);
  const state = await selected('');
  console.log(`ice ${state}`);
  if (ufrag2 && mode === 'offer') {
    const restarted = await page.evaluate(async () => {
      const pc = window.pc;
      pc.restartIce();
      await pc.setLocalDescription(await pc.createOffer());
      await window.gathered(pc);
      return pc.localDescription.sdp;
    });
    console.log(JSON.stringify({ sdp: restarted }));
    const newUfrag = /a=ice-ufrag:(\S+)/.exec(restarted)[1];
    await page.evaluate(async ([ufrag2, pwd2]) => {
      const pc = window.pc;
      const mid = /a=mid:(\S+)/.exec(pc.localDescription.sdp)[1];
      await pc.setRemoteDescription({ type: 'answer', sdp: window.ours(mid, 'active', ufrag2, pwd2) });
    }, [ufrag2, pwd2]);
    console.log(`restarted ${await selected(newUfrag)}`);
  }
  await closeAsked;
  await page.evaluate(() => window.pc.close());
  console.log('closed');
} finally {
  stdinLines.close();  // an open stdin would keep the process alive
  await browser.close();
}
