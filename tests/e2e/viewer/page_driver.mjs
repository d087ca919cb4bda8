// Driving the viewer test page (real_host_page.tsx) from node: open a session, read the page's
// state, wait for a condition of it, and admit a session on the real host with chosen rights.
import { createServer } from 'node:http';
import { SIGNAL_URL } from './hostdesk.mjs';

/**
 * Serves `html` for every path from loopback port 8080: a secure origin that can hold the camera
 * grant, and only with it does Chromium gather every interface's address (here the veth's).
 */
export async function servePage(html) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(8080, '127.0.0.1', resolve));
  return { server, origin: 'http://localhost:8080' };
}

export const finished = (s) => s.phase === 'ended' || s.phase === 'failed';
export const ending = (s) => [s.phase, s.status, s.errorCode];
/** Connected with decoded frames of the host's width on the drawn (or plain) picture. */
export const pictureOf = (width) => (s) => s.phase === 'connected' && s.stats.fps > 0 && s.video?.w === width &&
  (s.canvas === null || Boolean(s.canvas.renderPath));

/**
 * `run` is the test's step record (program_common.mjs `steps`): each wait names the step it is in.
 */
export function viewerDriver(page, run, signalUrl = SIGNAL_URL) {
  const state = () => page.evaluate(() => window.viewer.state());
  const open = (options) => page.evaluate((o) => window.viewer.open(o), { signalUrl, ...options });
  // Polls the page until `ok(state)` holds; the last state is in the error when it never does.
  const until = async (ok, what, ms = 60_000) => {
    run.step = what;
    const deadline = Date.now() + ms;
    for (;;) {
      const s = await state();
      if (s && (await ok(s))) return s;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(s)}`);
      await page.waitForTimeout(100);
    }
  };
  return { page, state, open, until };
}

/**
 * Opens a session by the unattended password on `desk`'s host, waits for its picture and gives
 * it `rights` ("keyboard_mouse,clipboard", …) from the host's terminal; the viewer's ID.
 */
export async function admit(driver, desk, { width, rights = null, ...options } = {}) {
  const mark = desk.host.mark;
  await driver.open({ targetId: desk.deviceId, pin: desk.password, secretKind: 'unattended', ...options });
  // A proof that goes unanswered for 5 s is noted with the browser's channel counters, which say
  // whether the host's answer reached the page at all.
  let askedAt = null;
  await driver.until(async (s) => {
    if (s.sent.includes('control:AuthStart') && !s.received.includes('AuthReply') && !finished(s)) {
      askedAt ??= Date.now();
      if (askedAt > 0 && Date.now() - askedAt > 5_000) {
        askedAt = -1;
        console.log(`no AuthReply 5 s after AuthStart; the page's channels: ${JSON.stringify(await driver.page.evaluate(() => window.viewer.channelCounts()))}`);
      }
    }
    return pictureOf(width)(s) || finished(s);
  }, 'the picture');
  const viewer = (await desk.host.waitLine(/^host:\/\/session-connected (viewer-\d+)/, { from: mark }))[1];
  if (rights) {
    desk.host.write(`permissions ${viewer} ${rights}\n`);
    const wanted = rights.split(',');
    await driver.until((s) => wanted.every((r) => s.permissions[r]), `the rights ${rights}`, 20_000);
  }
  return viewer;
}
