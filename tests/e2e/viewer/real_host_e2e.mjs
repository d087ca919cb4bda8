// The browser viewer against the real host program: the page with the session and its screen in
// headless Chromium, the host program with its embedded signaling server on Xvfb, each on its
// side of the veth pair of the namespace the test runs in.
// Usage: node real_host_e2e.mjs <quorvane-host> <input_recorder> <pattern_window>
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../chromium/chromium.mjs';
import { Desk, SIGNAL_URL, decodePng } from './hostdesk.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '../../../desktop/ui');
const [host, recorder, pattern] = process.argv.slice(2);

const esbuild = createRequire(path.join(ui, 'package.json'))('esbuild');
const bundle = await esbuild.build({
  entryPoints: [path.join(here, 'real_host_page.tsx')], bundle: true, write: false, format: 'iife',
  target: 'es2022', nodePaths: [path.join(ui, 'node_modules')], logLevel: 'error', jsx: 'automatic',
  loader: { '.css': 'text' }, define: { 'import.meta.env': '{}', 'process.env.NODE_ENV': '"production"' },
});
const html = `<!doctype html><meta charset="utf-8"><title>viewer</title><body><div id="app"></div><script>${bundle.outputFiles[0].text.replace(/<\/script/g, '<\\/script')}</script>`;

const failures = [];
const started = Date.now();
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const check = (name, ok, detail) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} [${((Date.now() - started) / 1000).toFixed(1)} s] ${name}${ok ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures.push(name);
  return ok;
};

const desk = new Desk({ host, recorder, pattern });
await desk.start();
const { deviceId, pin, password } = desk;

// The page from a server of the test's own on loopback, a secure origin that can hold the camera
// grant: only with it does Chromium gather every interface's address (here the veth's).
const pages = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(html);
});
await new Promise((resolve) => pages.listen(8080, '127.0.0.1', resolve));
const origin = 'http://localhost:8080';

const browser = await launchBrowser({ webrtc: true });
const consoleLines = [];
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(`pageerror ${e}`));
  await page.goto(`${origin}/`);

  const state = () => page.evaluate(() => window.viewer.state());
  const open = (options) => page.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, ...options });
  // Polls the page until `ok(state)` holds; the last state when it never does.
  const until = async (ok, what, ms = 60_000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const s = await state();
      if (s && ok(s)) return s;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(s)}`);
      await page.waitForTimeout(100);
    }
  };
  const finished = (s) => s.phase === 'ended' || s.phase === 'failed';
  const ending = (s) => [s.phase, s.status, s.errorCode];
  const picture = (s) => s.phase === 'connected' && s.stats.fps > 0 && s.video?.w === 1280 && s.canvas?.renderPath;

  // By code, typed upper-case: the exchange runs both ways and the picture waits for its result.
  {
    const mark = desk.host.mark;
    await open({ targetId: `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`, pin: pin.toUpperCase() });
    const s = await until(picture, 'the picture');
    check('by code: AuthStart and AuthConfirm sent, AuthReply and AuthResult heard, the picture after it',
      !s.verifiedAtStart && s.verified && same(s.sent.filter((t) => t.startsWith('control:Auth')), ['control:AuthStart', 'control:AuthConfirm']) &&
      s.received.indexOf('AuthReply') >= 0 && s.received.indexOf('AuthResult') > s.received.indexOf('AuthReply') &&
      same(s.events.filter((e) => e.startsWith('stream')), ['stream verified=true']), s);
    check('by code: Hello from linux, statuses', s.platform === 'linux' && s.statuses[0] === `Connecting to ${deviceId}...` &&
      s.statuses.includes('Connected • peer-to-peer'), s);
    // The terminal host admits a code with no rights; its person grants control now.
    const viewer = (await desk.host.waitLine(/^host:\/\/session-connected (viewer-\d+)/, { from: mark }))[1];
    desk.host.write(`permissions ${viewer} keyboard_mouse\n`);
    const granted = await until((x) => x.permissions.keyboard_mouse, 'control granted').catch((e) => e);
    check('by code: rights granted by the host reach the page', !(granted instanceof Error) && granted.received.includes('PermissionUpdate'), String(granted));

    // Still screen: lossless tiles arrive, the picture is placed one to one and shows exact pixels.
    const still = await until((x) => x.canvas?.lossless === 'on' && x.tiles.bytes > 0 && x.tiles.applied > 0, 'lossless on', 240_000).catch((e) => e);
    // Seen on a machine under heavy load: tile bytes arrive and none is applied. The checks that
    // need the tiles are skipped then; the failure carries the receiver's state.
    const tileDetail = async () => { const x = await state(); return { tiles: x.tiles, channels: x.tileChannels, canvas: x.canvas, ops: x.ops.slice(-12), host: [...(desk.host?.lines ?? []), ...(desk.host?.stderr ?? '').split('\n')].filter((l) => /[Ll]ossless|tile/.test(l)).slice(-15) }; };
    if (check('picture: the still screen\'s tiles are applied', !(still instanceof Error), still instanceof Error ? await tileDetail() : null)) {
      check('picture: placed at ratio 1 over the whole page', still.canvas.renderPath === 'integer-1x' &&
        same(still.canvas.picture, '0,0,1280,720') && same(still.video.rect, { left: 0, top: 0, width: 1280, height: 720 }), still);
      const shot = decodePng(await page.screenshot({ type: 'png' }));
      const probes = [[320, 180, [255, 0, 0]], [639, 180, [255, 0, 0]], [640, 180, [0, 255, 0]], [960, 180, [0, 255, 0]],
        [320, 540, [0, 0, 255]], [960, 540, [255, 255, 255]], [620, 340, [0, 0, 0]], [684, 404, [0, 0, 0]], [594, 314, [255, 0, 0]], [595, 315, [0, 0, 0]]];
      const wrong = probes.filter(([x, y, rgb]) => !same(shot.at(x, y), rgb)).map(([x, y, rgb]) => ({ x, y, want: rgb, got: shot.at(x, y) }));
      check('picture: still areas equal the host screen exactly, edges included', wrong.length === 0, wrong);
      check('pointer: cursor messages from the host', still.cursorMessages > 0 && still.pointer.known, still);
      check('statistics: decoding with the host\'s figures', still.stats.fps > 0 && still.stats.hostFps > 0 && still.stats.width === 1280, still.stats);

      // A change on the host: the marker turns white; the tiles invalidate it and bring it back exact.
      const applied = still.tiles.applied;
      const opsBefore = still.ops.length;
      desk.pattern.write('marker 1\n');
      await desk.pattern.waitLine(/^marker 1 /);
      await until((x) => x.tiles.applied > applied && x.canvas?.lossless === 'on', 'the changed area exact again', 240_000);
      // The refresh may land in pieces: the picture must come right within the refresh's limits.
      // The host's pointer stands at the middle of the screen, drawn over the picture: probes keep
      // clear of it.
      const marker = [[595, 315, [255, 255, 255]], [620, 340, [255, 255, 255]], [670, 390, [255, 255, 255]], [684, 404, [255, 255, 255]], [594, 314, [255, 0, 0]], [685, 405, [255, 255, 255]]];
      let changed = [];
      for (const end = Date.now() + 30_000; ;) {
        const again = decodePng(await page.screenshot({ type: 'png' }));
        changed = marker.filter(([x, y, rgb]) => !same(again.at(x, y), rgb)).map(([x, y, rgb]) => ({ x, y, want: rgb, got: again.at(x, y) }));
        if (changed.length === 0 || Date.now() > end) break;
        await page.waitForTimeout(200);
      }
      const after = await state();
      check('picture: a change comes back exact', changed.length === 0, { changed, lossless: after.canvas?.lossless, tiles: after.tiles, ops: after.ops.slice(opsBefore) });
    }

    // Input at the recorder, which now covers the host's screen and holds its focus.
    await desk.startRecorder();
    const r = desk.recorder;
    let from = r.mark;
    await page.mouse.move(300, 200);
    await page.mouse.move(301, 201);
    const moved = await r.waitLine(/^motion 301 201$/, { from, ms: 20_000 }).catch((e) => e);
    check('input: a move lands on its pixel', Array.isArray(moved), r.lines.slice(-5));
    from = r.mark;
    await page.mouse.click(700, 400);
    const press = await r.waitLine(/^button_press 1 (\d+) (\d+)/, { from }).catch((e) => e);
    const release = await r.waitLine(/^button_release 1 (\d+) (\d+)/, { from }).catch((e) => e);
    check('input: a click lands on its pixel', Array.isArray(press) && press[1] === '700' && press[2] === '400' && Array.isArray(release),
      { press: String(press), tail: r.lines.slice(-5) });
    from = r.mark;
    await page.keyboard.press('a');
    await page.keyboard.press('Shift+KeyB');
    const a = await r.waitLine(/^key_press \d+ \d+ 61$/, { from }).catch((e) => e);
    const b = await r.waitLine(/^key_press \d+ \d+ 42$/, { from }).catch((e) => e);
    check('input: keys and a shifted key arrive', Array.isArray(a) && Array.isArray(b), r.lines.slice(-8));

    from = r.mark;
    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.move(150, 120, { steps: 4 });
    await page.mouse.up();
    const dragDown = await r.waitLine(/^button_press 1 100 100 /, { from }).catch((e) => e);
    const dragUp = await r.waitLine(/^button_release 1 150 120 /, { from }).catch((e) => e);
    check('input: a drag from pixel to pixel', Array.isArray(dragDown) && Array.isArray(dragUp), r.lines.slice(from).slice(-8));
    from = r.mark;
    await page.mouse.wheel(0, 120);
    await page.mouse.wheel(0, -120);
    const down = await r.waitLine(/^button_press 5 /, { from }).catch((e) => e);
    const up = await r.waitLine(/^button_press 4 /, { from }).catch((e) => e);
    check('input: wheel steps both ways', Array.isArray(down) && Array.isArray(up), r.lines.slice(from).slice(-8));
    // A key held when the page loses focus is let go at the host.
    from = r.mark;
    await page.keyboard.down('Control');
    const held = await r.waitLine(/^key_press \d+ \d+ ffe3$/, { from }).catch((e) => e);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const letGo = await r.waitLine(/^key_release \d+ \d+ ffe3$/, { from }).catch((e) => e);
    await page.keyboard.up('Control');
    check('input: a held key is released on blur', Array.isArray(held) && Array.isArray(letGo), r.lines.slice(from).slice(-8));

    // The viewer ends: the host hears it.
    const endMark = desk.host.mark;
    await page.evaluate(() => window.viewer.disconnect());
    const e = await until(finished, 'the end');
    const told = await desk.host.waitLine(/^host:\/\/session-ended viewer-\S+: (.*)$/, { from: endMark }).catch((x) => x);
    check('the viewer ends: ended at both ends', same(ending(e), ['ended', 'Disconnected by viewer', null]) && Array.isArray(told), { e: ending(e), told: String(told) });
  }

  // The unattended password.
  {
    await open({ targetId: deviceId, pin: password, secretKind: 'unattended' });
    const s = await until((x) => picture(x) || finished(x), 'the picture');
    check('unattended: admitted at once, proved, picture', s.phase === 'connected' && s.verified && s.sent.includes('control:AuthStart'), ending(s));
    await page.evaluate(() => window.viewer.close());
  }

  // By prompt: the person at the host accepts with chosen rights.
  const prompted = async (answer) => {
    const mark = desk.host.mark;
    await open({ targetId: deviceId });
    const asked = await desk.host.waitLine(/^host:\/\/incoming (viewer-\d+): .* \(prompt\)/, { from: mark });
    const waiting = await until((x) => x.phase === 'waiting-approval', 'waiting');
    desk.host.write(`${answer} ${asked[1]}${answer === 'accept' ? ' keyboard_mouse,file_transfer' : ''}\n`);
    return waiting;
  };
  {
    const waiting = await prompted('accept');
    const s = await until((x) => picture(x) || finished(x), 'the picture');
    check('by prompt: verified from the start, no AuthStart, the host\'s rights',
      s.verifiedAtStart && s.phase === 'connected' && !s.sent.some((t) => t.startsWith('control:Auth')) &&
      waiting.statuses.includes('Waiting for the host to accept...') && s.statuses.includes('Connected • peer-to-peer') &&
      s.permissions.keyboard_mouse && s.permissions.file_transfer && !s.permissions.clipboard, s);
    const files = await until((x) => x.roots >= 1 || finished(x), 'the roots');
    check('by prompt: file transfer granted, the files channel gives its roots', files.roots >= 1, files.roots);
    // Files through the host's files channel, both ways, checked by SHA-256.
    const body = randomBytes(300_000);
    writeFileSync(path.join(desk.dir, 'down.bin'), body);
    const down = await page.evaluate((p) => window.viewer.download(p), path.join(desk.dir, 'down.bin')).catch((e) => String(e));
    check('files: a download arrives whole', down.status === 'completed' && down.size === body.length &&
      down.sha256 === createHash('sha256').update(body).digest('hex'), down);
    const upPath = path.join(desk.dir, 'up.bin');
    const up = await page.evaluate(([p, n]) => window.viewer.upload(p, n, 7), [upPath, 200_000]).catch((e) => String(e));
    const landed = existsSync(upPath) ? createHash('sha256').update(readFileSync(upPath)).digest('hex') : null;
    // A call's signal rides "control" to the host, which hands it to its person.
    const callMark = desk.host.mark;
    await page.evaluate(() => window.viewer.callSignal({ kind: 'offer', sdp: 'v=0' }));
    const signal = await desk.host.waitLine(/^host:\/\/call-signal viewer-\d+$/, { from: callMark, ms: 20_000 }).catch((e) => e);
    check('call: a viewer\'s signal reaches the host', Array.isArray(signal), String(signal));
    check('files: an upload lands whole', up.status === 'completed' && landed === up.sha256, { up, landed });
    await page.evaluate(() => window.viewer.close());
  }
  {
    await prompted('decline');
    const s = await until(finished, 'the refusal');
    check('declined: the host declined the connection', same(ending(s), ['failed', 'The host declined the connection', null]), ending(s));
  }

  // Unknown ID: the server's own message.
  {
    await open({ targetId: '999888777', pin });
    const s = await until(finished, 'the refusal');
    check('unknown ID: the server\'s message and code', same(ending(s), ['failed', 'Device 999888777 is offline or not found', 'CONNECTION_FAILED']), ending(s));
  }

  // Wrong codes, until the host locks the code way out.
  {
    await open({ targetId: deviceId, pin: 'zz9zz9' });
    const s = await until(finished, 'the refusal');
    check('wrong code: refused with the text and code, no picture', same(ending(s), ['failed', 'Wrong PIN or password', 'AUTH_FAILED']) &&
      !s.events.some((e) => e.startsWith('stream')), s);
    let last = s;
    for (let i = 0; i < 10 && last.status !== 'Too many wrong codes. Try again in a few minutes.'; i++) {
      await open({ targetId: deviceId, pin: 'zz9zz9' });
      last = await until(finished, 'the refusal');
    }
    check('lockout after wrong codes', last.phase === 'failed' && last.status === 'Too many wrong codes. Try again in a few minutes.', ending(last));
  }

  // The host ends: its person quits while a prompt session runs.
  {
    await prompted('accept');
    await until((x) => picture(x) || finished(x), 'the picture');
    await desk.host.stop('quit\n');
    const s = await until(finished, 'the host\'s end');
    // StopSession on "control" and EndSession through the server race; either text is the host's.
    check('the host ends the session', s.phase === 'ended' && s.errorCode === null &&
      ['The host ended the session', 'Host stopped sharing'].includes(s.status), ending(s));
  }

  const leaked = consoleLines.filter((l) => l.includes(pin) || l.toLowerCase().includes(pin) || l.includes(password) || l.includes('zz9zz9'));
  check('no code or password in the console', leaked.length === 0, leaked);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  check('no code or password stored', !stored.includes(password) && !stored.toLowerCase().includes(pin), stored);
} catch (e) {
  console.log(consoleLines.slice(-60).join('\n'));
  console.log('host stdout tail:', desk.host?.lines.slice(-20).join('\n'));
  console.log('host stderr tail:', desk.host?.stderr.slice(-3000));
  failures.push(String(e));
  console.log(`FAIL ${e.stack ?? e}`);
} finally {
  await browser.close();
  pages.close();
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
