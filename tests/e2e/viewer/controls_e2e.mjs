// The viewer's pointer, hands and bar against the real host program: host cursors as CSS
// cursors, the host's pointer drawn over the picture, the keys and clipboard the host will not
// take, the latency probe in both modes, trackpad taps and a pinch, the windows menu and a shared
// window that closes, the session texts in seven languages, full screen hiding the bar, and a
// TURN entry the browser refuses. The host's desk is changed by desk_client under openbox.
// Usage (in run_in_netns.sh): node controls_e2e.mjs <quorvane-host> <input_recorder> <pattern_window> <desk_client>
import { spawn } from 'node:child_process';
import { launchBrowser } from '../chromium/chromium.mjs';
import { steps, viewerPage } from '../ui/program_common.mjs';
import { Child, Desk, decodePng } from './hostdesk.mjs';
import { admit, finished, servePage, viewerDriver } from './page_driver.mjs';

const [host, recorder, pattern, deskClient] = process.argv.slice(2);
const run = steps(600_000);
const { check, failures, eventually } = run;
const html = await viewerPage('viewer');
const W = 640, H = 360;
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const near = (a, b, tolerance) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

const desk = new Desk({ host, recorder, pattern });
await desk.start({ screen: `${W}x${H}x24` });
const wm = spawn('openbox', ['--sm-disable'], { env: desk.env(), stdio: 'ignore' });
const client = new Child('desk', [deskClient], desk.env());
await client.waitLine(/^ready$/);
/** A desk command, answered once the X server has done it. */
const say = async (line) => {
  const mark = client.mark;
  client.write(`${line}\n`);
  return client.waitLine(new RegExp(`^${line.split(' ')[0]}\\b`), { from: mark, ms: 20_000 });
};
run.stopAll = () => { for (const c of [desk.host, desk.recorder, desk.pattern, client]) c?.proc.kill('SIGKILL'); wm.kill('SIGKILL'); desk.xvfb?.kill('SIGKILL'); };

const { server, origin } = await servePage(html);
const browser = await launchBrowser({ webrtc: true });
const consoleLines = [];

async function newPage(query = '', contextOptions = {}, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, ...contextOptions });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(`pageerror ${e}`));
  if (clock) await page.clock.install();
  await page.goto(`${origin}/${query}`);
  return { context, page, d: viewerDriver(page, run) };
}
// Actions wait as long as a page starved by a loaded machine may take to draw its next frames.
const act = { timeout: 60_000 };
const keysMenu = (page) => page.locator('.session-bar button[title="Send keyboard shortcuts"]').click(act);
const menuItem = (page, text) => page.locator('.session-menu button', { hasText: text }).first().click(act);
const statusLine = (page, pattern) => page.waitForFunction((p) => {
  const t = document.querySelector('.session-status')?.textContent ?? '';
  return new RegExp(p).test(t) && t;
}, pattern.source, act).then((h) => h.jsonValue(), (e) => String(e));
/** Stops the page's clock a moment ahead of where it stands, however long the call takes. */
async function pauseClock(page) {
  for (let ahead = 1_000; ; ahead *= 4) {
    try {
      return await page.clock.pauseAt(await page.evaluate((a) => Date.now() + a, ahead));
    } catch (e) {
      if (ahead > 60_000 || !/past/.test(String(e))) throw e;
    }
  }
}
const probeRun = (page, options) => page.evaluate((o) => window.__quorvaneLatencyProbe.run(o), options);
// A run that should see its colour waits as long as a loaded machine may need; the default
// 3,000 ms stays for the run whose colour never shows.
const patient = { timeoutMs: 30_000 };
const colour = ([r, g, b]) => (r > 160 && g < 100 && b > 160 ? 'marker' : r > 160 && g > 160 && b < 100 ? 'key-on' : r < 80 && g < 80 && b < 80 ? 'key-off' : 'other');
/**
 * A probe record with every stamp in order, detected on `via` with the awaited colour. The drawn
 * picture may show the answer from a lossless tile before the next video frame is presented, so
 * only the video path needs a frame seen after the send.
 */
const stamped = (r, via) => !r.timedOut && r.detection?.via === via && colour(r.detection.rgb) === r.expect &&
  r.eventSeenAt !== null && r.sentAt !== null && r.dispatchAt <= r.eventSeenAt && r.eventSeenAt <= r.sentAt &&
  r.sentAt <= r.detection.drawnAt && r.detection.nextFrame > (r.detection.frameNow ?? r.detection.drawnAt) &&
  (via === 'canvas' || (r.frames.length > 0 && r.detection.frame !== null));

try {
  // The mouse, the keys and the clipboard, with the probe switched on.
  {
    const { context, page, d } = await newPage('?latencyProbe=1');
    await admit(d, desk, { width: W, rights: 'keyboard_mouse,clipboard,system_keys' });

    // Host cursors become the CSS cursor while this viewer controls the host with the pointer over
    // the picture (page pixels are half host pixels).
    await page.mouse.move(400, 300);
    await page.mouse.move(402, 302);
    for (const [name, css] of [['xterm', 'text'], ['hand2', 'pointer']]) {
      await say(`cursor ${name}`);
      await eventually(`cursor: the host's "${name}" shows as the CSS cursor "${css}"`, 20_000,
        async () => (await d.state()).screen.cursor === css, async () => (await d.state()).screen.cursor);
    }
    await say('cursor argb');
    const imageCursor = /^url\("data:image\/png;base64,([A-Za-z0-9+/]+=*)"\) 3 5, default$/;
    const withImage = await d.until((s) => imageCursor.test(s.screen.cursor ?? ''), 'the image cursor', 20_000).catch((e) => e);
    if (check('cursor: a custom ARGB cursor is its image with the hot spot (3, 5)', !(withImage instanceof Error), String(withImage))) {
      const png = decodePng(Buffer.from(imageCursor.exec(withImage.screen.cursor)[1], 'base64'));
      const pixels = [png.at(2, 8), png.at(12, 8), png.at(5, 0)];
      check('cursor: the image holds the host cursor\'s pixels', png.width === 16 && png.height === 16 &&
        same(pixels, [[255, 128, 0], [0, 128, 128], [0, 0, 0]]), { size: [png.width, png.height], pixels });
    }

    // View only: the host's own pointer, moved there, is drawn over the picture at its place.
    await page.locator('.session-bar button[title^="Full control"]').click(act);
    await say('warp 160 90');
    await eventually('pointer: the host\'s pointer shows over the picture at its place, with its image', 20_000, async () => {
      const o = (await d.state()).screen.overlay;
      return o?.left === '25%' && o.top === '25%' && o.image?.startsWith('data:image/png;base64,');
    }, async () => (await d.state()).screen.overlay);
    await page.locator('.session-bar button[title^="View only (click"]').click(act);
    await say('cursor off');

    // Keys the host has no meaning for arrive as nothing: "ctrl+alt+del" on X11, from the bar's
    // button and from the keys menu.
    await desk.startRecorder();
    const r = desk.recorder;
    let from = r.mark;
    const specialBefore = (await d.state()).sent.filter((t) => t === 'input:SpecialKey').length;
    await page.locator('.session-bar button[title="Send Ctrl + Alt + Delete"]').click(act);
    await keysMenu(page);
    await menuItem(page, 'Ctrl + Alt + Delete');
    const sas = await statusLine(page, /^Sent /);
    await keysMenu(page);
    await menuItem(page, 'Windows key (Start)');
    const win = await r.waitLine(/^key_press \d+ \d+ ffeb$/, { from, ms: 20_000 }).catch((e) => e);
    const keys = r.lines.slice(from).filter((l) => l.startsWith('key_press'));
    const special = (await d.state()).sent.filter((t) => t === 'input:SpecialKey').length - specialBefore;
    check('keys: "ctrl+alt+del" from the button and the menu ("Sent Ctrl + Alt + Delete") arrives as nothing on an X11 host, the key after it arrives',
      sas === 'Sent Ctrl + Alt + Delete' && special === 3 && Array.isArray(win) && same(keys.map((l) => l.split(' ')[3]), ['ffeb']), { sas, special, keys });

    // The clipboard: a refused read says so; a text longer than the host types is not sent.
    await keysMenu(page);
    await menuItem(page, 'Type my clipboard on the remote');
    const denied = await statusLine(page, /[Cc]lipboard/);
    check('clipboard: a refused read gives "Clipboard access was denied by the browser"', denied === 'Clipboard access was denied by the browser', denied);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await page.evaluate(() => navigator.clipboard.writeText(`${'x'.repeat(99_999)}😀😀`));
    from = r.mark;
    await keysMenu(page);
    await menuItem(page, 'Type my clipboard on the remote');
    const tooLong = await statusLine(page, /100,000/);
    await page.waitForTimeout(500);
    const pasted = (await d.state()).sent.filter((t) => t === 'input:ClipboardPaste').length;
    check('clipboard: 100,001 characters are not sent, "The clipboard holds more than 100,000 characters; nothing was typed"',
      tooLong === 'The clipboard holds more than 100,000 characters; nothing was typed' && pasted === 0 &&
      !r.lines.slice(from).some((l) => l.startsWith('key_press')), { tooLong, pasted });
    await r.stop();

    // The latency probe on the drawn picture: a move brings the magenta marker under the host's
    // pointer, a key turns the square yellow and then dark.
    await say('probe');
    const runs = [];
    for (const o of [{ kind: 'move', x: 960, y: 540 }, { kind: 'key', keyOn: true }, { kind: 'key', keyOn: false }]) runs.push(await probeRun(page, { ...o, ...patient }));
    check('probe (canvas): move and key records carry every stamp, seen on the drawn picture', runs.every((x) => stamped(x, 'canvas')),
      runs.map((x) => ({ kind: x.kind, expect: x.expect, timedOut: x.timedOut, detection: x.detection && { ...x.detection, frame: Boolean(x.detection.frame) }, dispatchAt: x.dispatchAt, sentAt: x.sentAt, eventSeenAt: x.eventSeenAt, frames: x.frames.length })));
    await say('probe off');
    // The pattern again: no magenta anywhere, whatever the pointer does.
    const never = await probeRun(page, { kind: 'move', x: 480, y: 270 });
    check('probe: a colour that never shows times out after 3,000 ms with the input sent', never.timedOut && never.detection === null && never.sentAt !== null,
      { timedOut: never.timedOut, sentAt: never.sentAt, detection: never.detection });
    await page.evaluate(() => window.viewer.close());
    await context.close();
  }

  // The probe on the plain video element.
  {
    const { context, page, d } = await newPage('?latencyProbe=1&render=video');
    await admit(d, desk, { width: W, rights: 'keyboard_mouse' });
    await say('probe');
    const runs = [];
    for (const o of [{ kind: 'move', x: 960, y: 540 }, { kind: 'key', keyOn: true }]) runs.push(await probeRun(page, { ...o, ...patient }));
    check('probe (video): move and key records carry every stamp, seen in a decoded frame', runs.every((x) => stamped(x, 'video')),
      runs.map((x) => ({ kind: x.kind, timedOut: x.timedOut, detection: x.detection && { via: x.detection.via, rgb: x.detection.rgb } })));
    await say('probe off');
    await page.evaluate(() => window.viewer.close());
    await context.close();
  }

  // Touch in a window smaller than the host's screen: trackpad taps, and a pinch through the
  // DevTools protocol that grows the drawing buffer to the host's size.
  {
    const { context, page, d } = await newPage('', { viewport: { width: 480, height: 270 }, hasTouch: true }, { clock: true });
    const viewerId = await admit(d, desk, { width: W });
    // A touch screen's coarse pointer starts in trackpad mode.
    const direct = page.locator('.session-bar button[title^="Direct mode"]');
    if (await direct.count()) await direct.click(act);
    await page.locator('.session-bar button[title^="Trackpad mode"]').waitFor(act);
    await desk.startRecorder();
    const r = desk.recorder;
    const cdp = await context.newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
    // A tap is shorter than 250 ms: its two halves go out together, whatever the machine's load.
    const tap = (points) => Promise.all([touch('touchStart', points), touch('touchEnd', [])]);
    // A window this narrow with a touch screen is a phone's: control in trackpad mode shows the
    // touch hint until the first press, which it takes. The page's clock stands still meanwhile,
    // so that the hint's own 7 s cannot end it first on a slow machine.
    await pauseClock(page);
    desk.host.write(`permissions ${viewerId} keyboard_mouse\n`);
    await d.until((s) => s.permissions.keyboard_mouse, 'the right keyboard_mouse', 20_000);
    const hint = await page.locator('.touch-hint').waitFor({ timeout: 20_000 }).then(() => true, () => false);
    await tap([[240, 135]]);
    const hintGone = await page.locator('.touch-hint').waitFor({ state: 'detached', timeout: 20_000 }).then(() => true, () => false);
    await page.clock.resume();
    check('trackpad: the touch hint shows in trackpad mode and goes at the first press', hint && hintGone, { hint, hintGone });
    await page.waitForTimeout(400);
    let from = r.mark;
    await tap([[240, 135]]);
    const click = await r.waitLine(/^button_press 1 (\d+) (\d+)/, { from, ms: 20_000 }).catch((e) => e);
    check('trackpad: a tap clicks at the remote pointer (the middle of the screen)', Array.isArray(click) && click[1] === '320' && click[2] === '180',
      { click: String(click), sent: (await d.state()).sent.slice(-6) });
    await page.waitForTimeout(400);
    from = r.mark;
    await tap([[200, 135], [280, 135]]);
    const right = await r.waitLine(/^button_press 3 /, { from, ms: 20_000 }).catch((e) => e);
    check('trackpad: two fingers tapped together right-click', Array.isArray(right), r.lines.slice(from));
    await r.stop();

    const before = (await d.state()).canvas;
    await touch('touchStart', [[200, 135], [280, 135]]);
    for (let i = 1; i <= 10; i++) await touch('touchMove', [[200 - 10 * i, 135], [280 + 10 * i, 135]]);
    await touch('touchEnd', []);
    const grown = await d.until((s) => same(s.canvas?.buffer, [W, H]), 'the buffer at the source\'s size', 20_000).catch((e) => e);
    check('pinch: zooming a reduced picture grows the drawing buffer to the source\'s size', same(before?.buffer, [480, 270]) && !(grown instanceof Error),
      { before: before?.buffer, after: grown instanceof Error ? String(grown) : grown.canvas });
    await cdp.detach();
    await page.evaluate(() => window.viewer.close());
    await context.close();
  }

  // The account way to a host without account access: the server's Error, and the PIN tried on
  // the same signaling connection.
  {
    const { context, page, d } = await newPage();
    const hostMark = desk.host.mark;
    await d.open({ targetId: desk.deviceId, pin: desk.pin, accountSecret: 'an-account-secret-for-this-host' });
    const s = await d.until((x) => (x.phase === 'connected' && x.verified) || finished(x), 'the session by the PIN after the account way', 60_000);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    check('account: no account access gives the server\'s Error and a retry with the PIN on the same connection',
      s.phase === 'connected' && s.authKind === 'pin' && s.sockets === 1 && s.sent.includes('control:AuthStart') && !stored.includes('quorvane_account_refusals_v1'),
      { phase: s.phase, status: s.status, kind: s.authKind, sockets: s.sockets, stored, statuses: s.statuses, sent: s.sent, host: desk.host.lines.slice(hostMark).filter((l) => !l.includes('stun_gatherer')).slice(-40) });
    await page.evaluate(() => window.viewer.close());
    await context.close();
  }

  // The windows menu in the default language (Turkish): the host's windows, one shared, and the
  // picture paused with the host's reason when that window closes.
  {
    await say('window Alpha 200 120 ff8000');
    await say('window Beta 180 140 0080ff');
    const { context, page, d } = await newPage();
    await admit(d, desk, { width: W, lang: 'default' });
    const tr = await page.evaluate(() => window.viewer.texts('tr', ['session.paused_short', 'session.paused_banner']));
    await page.locator('.session-bar button[title^="Share a single application window"]').click(act);
    const listed = await eventually('windows menu: the host\'s windows are listed', 20_000, async () =>
      (await page.locator('.session-menu button', { hasText: 'Alpha' }).count()) === 1 && (await page.locator('.session-menu button', { hasText: 'Beta' }).count()) === 1,
    () => page.locator('.session-menu').textContent().catch(() => null));
    if (listed) {
      await menuItem(page, 'Alpha');
      const shared = await d.until((s) => s.video?.w === 200 && s.video.h === 120 && s.screen.bar.windows === 'Window', 'the shared window', 60_000).catch((e) => e);
      let middle = null;
      if (!(shared instanceof Error)) {
        // A shot that a loaded machine does not finish in time fails this check only: the
        // paused picture is judged after it.
        for (const end = Date.now() + 10_000; ;) {
          const png = await page.screenshot({ type: 'png', timeout: 90_000 }).catch(() => null);
          const shot = png && decodePng(png);
          middle = shot ? shot.at(shot.width / 2, shot.height / 2) : null;
          if ((middle && near(middle, [255, 128, 0], 12)) || Date.now() > end) break;
          await page.waitForTimeout(200);
        }
      }
      check('windows menu: choosing a window shows that window', !(shared instanceof Error) && middle !== null && near(middle, [255, 128, 0], 12),
        { shared: shared instanceof Error ? String(shared) : shared.video, middle });
      await say('close Alpha');
      const paused = await d.until((s) => s.barFps === tr['session.paused_short'] && (s.screen.banner ?? '').startsWith(tr['session.paused_banner']),
        'the paused picture', 60_000).catch((e) => e);
      check('paused: a closed shared window pauses the picture with the host\'s reason, in Turkish by default',
        !(paused instanceof Error) && tr['session.paused_short'] === 'Duraklatıldı' && Boolean(paused.stats.hostVideoError) &&
        paused.screen.banner === `${tr['session.paused_banner']}${paused.stats.hostVideoError}`,
        paused instanceof Error ? String(paused) : { bar: paused.barFps, banner: paused.screen.banner, reason: paused.stats.hostVideoError });
    }
    await say('close Beta');
    await page.evaluate(() => window.viewer.close());
    await context.close();
  }

  // A TURN entry the browser refuses, on a page whose clock the test holds: the session falls
  // back with the warning and connects; then full screen, the bar's hiding and the languages.
  {
    const { context, page, d } = await newPage('', {}, { clock: true });
    const mark = consoleLines.length;
    await admit(d, desk, { width: W, iceServers: [{ urls: ['stun:10.77.0.1:19302', 'turn:10.77.0.1:3478'] }] });
    const warned = consoleLines.slice(mark).some((l) => l.startsWith('RTCPeerConnection refused the ICE list; trying a simpler one:'));
    check('ICE: a TURN entry without credentials is refused, the session falls back with the warning and connects', warned && (await d.state()).phase === 'connected',
      consoleLines.slice(mark).filter((l) => /ICE|RTCPeer/.test(l)));

    await page.locator('.session-bar button[title="Fullscreen"]').click(act);
    const full = await d.until((s) => s.screen.fullscreen, 'full screen', 20_000).catch((e) => e);
    if (check('full screen: the bar\'s button puts the screen in full screen', !(full instanceof Error), String(full))) {
      await pauseClock(page);
      await page.mouse.move(600, 400);
      await page.mouse.move(610, 410);
      await page.clock.runFor(2_400);
      const at2400 = (await d.state()).screen.controlsHidden;
      await page.clock.runFor(200);
      const at2600 = (await d.state()).screen.controlsHidden;
      await page.mouse.move(620, 420);
      const back = await d.until((s) => s.screen.controlsHidden === false, 'the bar back', 10_000).then(() => true, () => false);
      check('full screen: the bar hides 2.5 s after the last move and comes back on the next', at2400 === false && at2600 === true && back, { at2400, at2600, back });
      await page.clock.resume();
      await page.evaluate(() => document.exitFullscreen().catch(() => {}));
    }

    // The session texts in the seven languages, on the still screen: the bar's labels are the
    // catalogue's, and a key only Turkish and English hold shows English in German.
    await d.until((s) => s.barFps !== null && !/FPS$/.test(s.barFps), 'a still screen', 60_000).catch(() => null);
    const keys = ['session.static_short', 'session.static_hint', 'session.disconnect', 'session.control', 'session.send_files', 'session.direct', 'session.view_only'];
    const seen = {};
    for (const lang of ['default', 'tr', 'en', 'de', 'es', 'it', 'ja', 'ko']) {
      await page.evaluate((l) => window.viewer.language(l), lang);
      const want = await page.evaluate(([l, k]) => window.viewer.texts(l, k), [lang, keys]);
      const shown = await d.until((s) => s.barFps === want['session.static_short'], `the bar in ${lang}`, 20_000).catch((e) => e);
      const bar = shown instanceof Error ? null : shown.screen;
      seen[lang] = { want, bar: bar && { fps: shown.barFps, ...bar.bar, title: bar.fpsTitle } };
      check(`texts: the bar in "${lang}" shows the catalogue's session texts`, bar !== null && bar.bar.end === want['session.disconnect'] &&
        bar.bar.control === want['session.view_only'] && bar.bar.send === want['session.send_files'] && bar.bar.pointer === want['session.direct'] &&
        bar.fpsTitle === `${want['session.static_short']}: ${want['session.static_hint']}`, seen[lang]);
    }
    check('texts: Turkish by default, each language its own, German falls back to English', same(seen.default.want, seen.tr.want) &&
      seen.tr.bar?.end === 'Bitir' && seen.en.bar?.end === 'End' && seen.de.bar?.end === 'Beenden' &&
      new Set(['tr', 'en', 'de', 'es', 'it', 'ja', 'ko'].map((l) => seen[l].want['session.disconnect'])).size === 7 &&
      seen.de.want['session.static_hint'] === seen.en.want['session.static_hint'] && seen.de.want['session.static_short'] === 'Statisch',
    Object.fromEntries(Object.entries(seen).map(([k, v]) => [k, v.want])));
    await page.evaluate(() => window.viewer.close());
    await context.close();
  }
} catch (e) {
  console.log(consoleLines.slice(-40).join('\n'));
  console.log('host stdout tail:', desk.host?.lines.slice(-20).join('\n'));
  failures.push(String(e));
  console.log(`FAIL ${e.stack ?? e}`);
} finally {
  await browser.close();
  server.close();
  await client.stop();
  wm.kill('SIGTERM');
  await desk.stop();
}
check('the pages ended without a page error', !consoleLines.some((l) => l.startsWith('pageerror')), consoleLines.filter((l) => l.startsWith('pageerror')));
process.exitCode = failures.length ? 1 : 0;
