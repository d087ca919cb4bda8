// The viewer in the program's own window: a second `quorvane` with a HOME of its own on another
// Xvfb under openbox serves the viewer test page from its development folder, and reaches the
// real host by prompt through ws://localhost:3000/ws and by code through the host's veth
// address. Its log shows the page's phases and a connection summary; a grab of its display shows
// the host's pattern; xdotool's clicks, wheel and keys arrive at the host's recorder; minimising
// the window pauses the video and restoring it plays it again; a wrong code is refused.
// Usage (in run_in_netns.sh): node program_window_e2e.mjs <quorvane> <quorvane-host> <input_recorder> <pattern_window>
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, freePort, startXvfb, steps, viewerBundle } from '../ui/program_common.mjs';
import { Child, Desk, HOST_ADDRESS, decodePng } from './hostdesk.mjs';
import { finished, pictureOf, viewerDriver } from './page_driver.mjs';

const [program, host, recorder, pattern] = process.argv.slice(2);
const run = steps(420_000);
const { check, failures, deadline, eventually } = run;
const W = 640, H = 360;

// The host: the terminal host program on its display.
const desk = new Desk({ host, recorder, pattern });
await desk.start({ screen: `${W}x${H}x24` });

// The viewer's computer: its own display, window manager, HOME and page folder.
const viewer = { dir: mkdtempSync(path.join(tmpdir(), 'tq-viewer-program-')) };
viewer.env = (extra = {}) => ({ ...process.env, DISPLAY: viewer.display, HOME: viewer.dir, NO_COLOR: '1', ASAN_OPTIONS: 'handle_abort=0:detect_leaks=0', ...extra });
const xvfb = await startXvfb(viewer);
const wm = spawn('openbox', ['--sm-disable'], { env: viewer.env(), stdio: 'ignore' });
const folder = path.join(viewer.dir, 'page');
mkdirSync(folder);
writeFileSync(path.join(folder, 'viewer.js'), await viewerBundle());
writeFileSync(path.join(folder, 'index.html'), '<!doctype html><meta charset="utf-8"><title>Quorvane</title><body><div id="app"></div><script src="/viewer.js"></script>');
const data = path.join(viewer.dir, '.quorvane');
mkdirSync(data, { recursive: true });
writeFileSync(path.join(data, 'identity.json'), JSON.stringify({ device_id: '987654321', pin: 'mn4p7q', device_key: 'ffeeddccbbaa99887766554433221100' }));
const logFile = path.join(data, 'logs', 'quorvane.log');
const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
// Should the browser offer mDNS names, the host resolves them by multicast over the veth.
spawn('ip', ['route', 'add', '224.0.0.0/4', 'dev', 'qv0'], { stdio: 'ignore' });

const devtools = await freePort();
const child = new Child('quorvane', [program], viewer.env({
  XDG_RUNTIME_DIR: viewer.dir, XDG_DATA_HOME: path.join(viewer.dir, 'data'), XDG_CONFIG_HOME: path.join(viewer.dir, 'config'),
  QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_SIGNAL_URL: 'ws://localhost:3000/ws', QUORVANE_UI_FOLDER: folder,
}), { stdin: false });
let cdp;
run.stopAll = () => { child.proc.kill('SIGKILL'); for (const c of [desk.host, desk.recorder, desk.pattern]) c?.proc.kill('SIGKILL'); wm.kill('SIGKILL'); xvfb.kill('SIGKILL'); desk.xvfb?.kill('SIGKILL'); };
const consoleLines = [];
const xdo = (...a) => execFileSync('xdotool', a, { env: viewer.env() }).toString().trim();

/** The viewer's display as the user sees it. */
function grab() {
  const file = path.join(viewer.dir, 'grab.png');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', '1280x720', '-i', viewer.display, '-frames:v', '1', '-y', file]);
  return decodePng(readFileSync(file));
}
/** Where a colour stands exactly on the grab: its bounding box and how many pixels have it. */
function exactArea(shot, rgb) {
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1, n = 0;
  for (let y = 0; y < shot.height; y++) {
    for (let x = 0; x < shot.width; x++) {
      const p = shot.at(x, y);
      if (p[0] !== rgb[0] || p[1] !== rgb[1] || p[2] !== rgb[2]) continue;
      n++;
      x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
    }
  }
  return { x0, y0, x1, y1, n };
}

try {
  cdp = await deadline('the DevTools port', 120_000, () => chromium.connectOverCDP(`http://127.0.0.1:${devtools}`).catch(() => null));
  const page = await deadline('the program page', 120_000, async () =>
    cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('https://app.quorvane.invalid/')));
  page.on('console', (m) => consoleLines.push(m.text()));
  await deadline('the test page', 60_000, () => page.evaluate(() => Boolean(window.viewer)).catch(() => false));
  const d = viewerDriver(page, run);
  const win = await deadline('the program window', 60_000, async () => {
    try { return xdo('search', '--onlyvisible', '--name', 'Quorvane').split('\n')[0] || null; } catch { return null; }
  });

  // By prompt through the embedded server on localhost.
  {
    const mark = desk.host.mark;
    await d.open({ signalUrl: 'ws://localhost:3000/ws', targetId: desk.deviceId });
    const asked = await desk.host.waitLine(/^host:\/\/incoming (viewer-\d+): .* \(prompt\)/, { from: mark });
    desk.host.write(`accept ${asked[1]} keyboard_mouse\n`);
    const s = await d.until((x) => pictureOf(W)(x) || finished(x), 'the picture by prompt');
    check('program window, by prompt through ws://localhost:3000/ws: the picture, verified from the start', s.phase === 'connected' && s.verifiedAtStart &&
      s.insideProgram && s.statuses.includes('Waiting for the host to accept...'), { phase: s.phase, statuses: s.statuses, inside: s.insideProgram });
    await page.evaluate(() => window.viewer.close());
  }

  // By code through the host's veth address: the picture on the display, the user's hand,
  // minimising, and the connection summary in the log.
  {
    const mark = desk.host.mark;
    await d.open({ signalUrl: `ws://${HOST_ADDRESS}:3000/ws`, targetId: desk.deviceId, pin: desk.password, secretKind: 'unattended' });
    const s = await d.until((x) => pictureOf(W)(x) || finished(x), 'the picture by code');
    check('program window, by code through the veth address: proved, the picture', s.phase === 'connected' && !s.verifiedAtStart &&
      s.sent.includes('control:AuthStart'), { phase: s.phase, status: s.status });
    const id = (await desk.host.waitLine(/^host:\/\/session-connected (viewer-\d+)/, { from: mark }))[1];
    desk.host.write(`permissions ${id} keyboard_mouse\n`);
    await d.until((x) => x.permissions.keyboard_mouse && x.canvas?.lossless === 'on', 'control and the exact tiles', 60_000).catch(() => null);

    // The still quadrants stand on the display pixel for pixel, one beside the other as on the host.
    let areas = null;
    await eventually('program window: the display shows the host\'s pattern, still areas exact', 30_000, async () => {
      const shot = grab();
      const [red, green, blue] = [[255, 0, 0], [0, 255, 0], [0, 0, 255]].map((c) => exactArea(shot, c));
      areas = { red, green, blue };
      const w = red.x1 - red.x0 + 1, h = red.y1 - red.y0 + 1;
      // The middle of each quadrant (clear of the marker and a scaled picture's soft edges) is exact.
      const solid = (a) => a.n >= 0.8 * (a.x1 - a.x0 + 1) * (a.y1 - a.y0 + 1);
      return w > 100 && h > 50 && solid(red) && solid(green) && solid(blue) &&
        Math.abs(green.x0 - red.x1 - 1) <= 4 && Math.abs(green.y0 - red.y0) <= 1 &&
        Math.abs(blue.y0 - red.y1 - 1) <= 4 && Math.abs(blue.x0 - red.x0) <= 1;
    }, () => areas);

    // xdotool on the viewer's display: a click on a host pixel, the wheel and a key.
    await desk.startRecorder();
    const r = desk.recorder;
    const rect = (await d.state()).video.rect;
    const top = await page.evaluate(() => window.outerHeight - window.innerHeight);
    const at = (hx, hy) => [Math.round(rect.left + ((hx + 0.5) * rect.width) / W), Math.round(top + rect.top + ((hy + 0.5) * rect.height) / H)];
    let from = r.mark;
    const [cx, cy] = at(160, 90);
    xdo('mousemove', '--window', win, String(cx), String(cy), 'click', '1');
    const click = await r.waitLine(/^button_press 1 (\d+) (\d+)/, { from, ms: 20_000 }).catch((e) => e);
    check('program window: xdotool\'s click lands on the host pixel under it', Array.isArray(click) && Math.abs(Number(click[1]) - 160) <= 1 &&
      Math.abs(Number(click[2]) - 90) <= 1, { click: String(click), at: [cx, cy], rect });
    from = r.mark;
    xdo('click', '5');
    xdo('click', '4');
    xdo('key', 'a');
    const wheel = await r.waitLine(/^button_press 5 /, { from, ms: 20_000 }).catch((e) => e);
    const wheelUp = await r.waitLine(/^button_press 4 /, { from, ms: 20_000 }).catch((e) => e);
    const key = await r.waitLine(/^key_press \d+ \d+ 61$/, { from, ms: 20_000 }).catch((e) => e);
    check('program window: xdotool\'s wheel both ways and a key arrive at the host', Array.isArray(wheel) && Array.isArray(wheelUp) && Array.isArray(key), r.lines.slice(from));
    await r.stop();

    // Minimised, the video pauses for the window's reason; restored, it plays.
    const logMark = log().length;
    xdo('windowminimize', win);
    const held = await d.until((x) => x.videoPaused === true, 'the video paused while minimised', 30_000).catch((e) => e);
    const heldLogged = await deadline('the log\'s minimised line', 20_000, async () => /picture: page \w+, paused \(window minimised\)/.test(log().slice(logMark))).catch(() => false);
    check('program window: minimising pauses the video ("window minimised")', !(held instanceof Error) && heldLogged,
      { held: String(held).slice(0, 200), log: log().slice(logMark).split('\n').filter((l) => l.includes('picture:')),
        page: await page.evaluate(() => [document.visibilityState, window.__QUORVANE_NATIVE__ ? 'bridge' : 'none']),
        state: (() => { try { return xdo('getwindowname', win) + ' ' + execFileSync('xprop', ['-id', win, '_NET_WM_STATE', 'WM_STATE'], { env: viewer.env() }).toString(); } catch (e) { return String(e); } })() });
    xdo('windowactivate', win);
    const playing = await d.until((x) => x.videoPaused === false, 'the video playing again', 30_000).catch((e) => e);
    check('program window: restoring the window plays the video again', !(playing instanceof Error), String(playing));

    await eventually('program window: the log shows the page\'s phases and a connection summary', 30_000, async () => {
      const text = log();
      return /Viewer: session signaling: Connecting to 123456789\.\.\./.test(text) && /Viewer: session connected: Connected • peer-to-peer/.test(text) &&
        /Viewer: stream 640x360, \d+ fps, [\d.]+ Mbit\/s received/.test(text);
    }, () => log().split('\n').filter((l) => l.includes('Viewer:')).slice(-8));
    console.log(`the program window draws with "${(await d.state()).canvas?.renderer}"`);
    await page.evaluate(() => window.viewer.close());
  }

  // A wrong code: the Part's text.
  {
    await d.open({ signalUrl: `ws://${HOST_ADDRESS}:3000/ws`, targetId: desk.deviceId, pin: 'zz9zz9' });
    const s = await d.until(finished, 'the refusal');
    check('program window: a wrong code gives "Wrong PIN or password"', s.phase === 'failed' && s.status === 'Wrong PIN or password' && s.errorCode === 'AUTH_FAILED', [s.phase, s.status, s.errorCode]);
    const text = log();
    check('program window: no code or password in its log or the page\'s console', ![desk.password, desk.pin, 'zz9zz9'].some((c) => text.includes(c) || consoleLines.some((l) => l.includes(c))),
      null);
  }
} catch (e) {
  console.log(consoleLines.slice(-30).join('\n'));
  console.log('viewer program log tail:', log().split('\n').slice(-30).join('\n'));
  failures.push(String(e));
  console.log(`FAIL ${e.stack ?? e}`);
} finally {
  await cdp?.close().catch(() => {});
  child.proc.kill('SIGTERM');
  const t = setTimeout(() => child.proc.kill('SIGKILL'), 20_000);
  await child.exited;
  clearTimeout(t);
  wm.kill('SIGTERM');
  xvfb.kill('SIGTERM');
  await desk.stop();
  try { rmSync(viewer.dir, { recursive: true, force: true, maxRetries: 5 }); } catch { /* left */ }
}
process.exitCode = failures.length ? 1 : 0;
