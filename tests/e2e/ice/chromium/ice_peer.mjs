// Headless Chromium as the ICE peer of the agent's end-to-end test. In "offer" mode Chromium
// offers a data channel and is answered with the agent's credentials and candidate (the answer
// makes the agent the DTLS client, which stays silent); in "answer" mode Chromium answers an
// offer carrying them. Reports on stdout:
//   {"sdp": ...}            Chromium's description once its gathering is complete
//   ice <state> <pair>      when its ICE connection state reaches connected
//   closed                  after lingering and closing the connection
// Usage: node ice_peer.mjs offer|answer <ufrag> <pwd> <candidate value> <linger ms>
import { chromium } from 'playwright-core';

const [mode, ufrag, pwd, candidate, lingerText] = process.argv.slice(2);
const linger = Number(lingerText || '1000');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--allow-loopback-in-peer-connection',
         '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
try {
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin: 'http://localhost' });
  const page = await context.newPage();
  await page.route('http://localhost/**', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>ice</title>' }));
  await page.goto('http://localhost/');

  const description = await page.evaluate(async ([mode, ufrag, pwd, candidate]) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    const ours = (mid, setup) => ['v=0', 'o=- 1 1 IN IP4 0.0.0.0', 's=-', 't=0 0',
      `a=group:BUNDLE ${mid}`, 'a=ice-options:trickle',
      'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
      `a=ice-ufrag:${ufrag}`, `a=ice-pwd:${pwd}`,
      `a=fingerprint:sha-256 ${Array(32).fill('AB').join(':')}`, `a=setup:${setup}`,
      `a=mid:${mid}`, 'a=sctp-port:5000', `a=candidate:${candidate}`, 'a=end-of-candidates',
      ''].join('\r\n');
    const gathered = () => new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
      setTimeout(resolve, 5000);
    });
    if (mode === 'offer') {
      pc.createDataChannel('probe');
      await pc.setLocalDescription(await pc.createOffer());
      await gathered();
      const sdp = pc.localDescription.sdp;
      const mid = /a=mid:(\S+)/.exec(sdp)[1];
      await pc.setRemoteDescription({ type: 'answer', sdp: ours(mid, 'active') });
      return sdp;
    }
    await pc.setRemoteDescription({ type: 'offer', sdp: ours('0', 'actpass') });
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered();
    return pc.localDescription.sdp;
  }, [mode, ufrag, pwd, candidate]);
  console.log(JSON.stringify({ sdp: description }));

  const state = await page.evaluate(async () => {
    const pc = window.pc;
    const done = () => ['connected', 'completed', 'failed'].includes(pc.iceConnectionState);
    for (let i = 0; i < 200 && !done(); ++i) await new Promise((r) => setTimeout(r, 100));
    // The nominated pair; as the controlled side Chromium sees the nomination a little later.
    let pair = '';
    for (let i = 0; i < 50 && !pair; ++i) {
      const stats = await pc.getStats();
      stats.forEach((s) => {
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
          const local = stats.get(s.localCandidateId);
          const remote = stats.get(s.remoteCandidateId);
          pair = `${local.address}:${local.port}->${remote.address}:${remote.port}`;
        }
      });
      if (!pair) await new Promise((r) => setTimeout(r, 100));
    }
    return `${pc.iceConnectionState} ${pair}`;
  });
  console.log(`ice ${state}`);
  await new Promise((r) => setTimeout(r, linger));
  await page.evaluate(() => window.pc.close());
  console.log('closed');
} finally {
  await browser.close();
}
