// What the Chromium peer programs of the end-to-end tests share: the browser and its page, the
// lines on stdin (kept until asked for), the page's report() to stdout and, inside the page,
// the channel rules by label (as in aiortc_peer.py) and the decoded-frame reports of a remote
// video track. Descriptions cross as lines "desc <type> <base64 SDP>".
import { createInterface } from 'node:readline';
import { launch } from '../../chromium/chromium.mjs';

// Runs inside the page: say(), serve(channel), watchTrack(pc, track) and the byte counts of
// the bulk channels in `progress`.
function installRules() {
  const say = (line) => window.report(line);
  window.say = say;
  window.progress = { sink: 0, source: 0 };
  const sha = async (data) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', data)))
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  const concat = (chunks, n) => {
    const all = new Uint8Array(n);
    let at = 0;
    for (const c of chunks) { all.set(c, at); at += c.length; }
    return all;
  };
  const sendSource = async (ch, n) => {
    const data = new Uint8Array(n);
    for (let i = 0; i < n; ++i) data[i] = ((i % 16384) * 131 + 7) & 255;
    ch.bufferedAmountLowThreshold = 1 << 20;
    let sent = 0;
    while (sent < n) {
      if (ch.bufferedAmount > (4 << 20)) {
        await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
        continue;
      }
      ch.send(data.subarray(sent, sent + 16384));
      sent += 16384;
      window.progress.source = sent;
    }
    ch.send('sha ' + await sha(data));
  };
  window.serve = (ch) => {
    ch.binaryType = 'arraybuffer';
    const label = ch.label;
    const chunks = [];
    let bytes = 0;
    ch.onmessage = async (e) => {
      const m = e.data;
      if (label === 'count') {
        if (typeof m !== 'string') bytes += m.byteLength;
        else if (m === 'end') ch.send(`count ${bytes}`);
      } else if (label === 'sink') {
        if (typeof m !== 'string') {
          chunks.push(new Uint8Array(m));
          bytes += m.byteLength;
          window.progress.sink = bytes;
        } else if (m === 'end') ch.send(`sha ${await sha(concat(chunks, bytes))} ${bytes}`);
      } else if (label === 'source' && typeof m === 'string' && m.startsWith('go ')) {
        sendSource(ch, Number(m.split(' ')[1]));
      } else if (label === 'options') {
        if (m === 'close-me') ch.close();
        else ch.send(`opts ${ch.ordered} ${ch.maxRetransmits} ${ch.maxPacketLifeTime} ${ch.protocol}`);
      }
    };
    ch.onclose = () => say('closed ' + label);
  };
  // A remote video track plays in a muted element; its decoded frames are reported.
  window.watchTrack = (pc, track) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = new MediaStream([track]);
    document.body.appendChild(video);
    video.play().catch(() => {});
    setInterval(async () => {
      const stats = await pc.getStats(track);
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp') {
          say(`frames ${s.framesDecoded || 0} ${s.freezeCount || 0} ${s.nackCount || 0} ` +
              `${s.pliCount || 0}`);
        }
      });
    }, 250);
  };
}

// A peer's browser and page with the rules installed, its stdin lines and their end.
export async function launchPeer(options = {}) {
  const { browser, page } = await launch(options);
  // Lines may come before anyone asks for them: keep them.
  const lines = createInterface({ input: process.stdin });
  const queued = [];
  let waiting = null;
  lines.on('line', (line) => {
    if (waiting) { const w = waiting; waiting = null; w(line); } else queued.push(line);
  });
  const closed = new Promise((resolve) => lines.on('close', resolve));
  const nextLine = () => new Promise((resolve) => {
    if (queued.length) resolve(queued.shift()); else waiting = resolve;
  });
  const nextDescription = async () => {
    const [, type, text] = (await nextLine()).split(' ');
    return { type, sdp: Buffer.from(text, 'base64').toString() };
  };
  await page.exposeFunction('report', (line) => console.log(line));
  await page.evaluate(installRules);
  return { browser, page, nextLine, nextDescription, closed };
}
