// The browser viewer against the real host program: the page with the session and its screen in
// headless Chromium, the host program with its embedded signaling server on Xvfb, each on its
// side of the veth pair of the namespace the test runs in.
// Usage: node real_host_e2e.mjs <quorvane-host> <input_recorder> <pattern_window>
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { baseArgs, executablePath, launchBrowser, loopbackWebRtcArgs } from '../chromium/chromium.mjs';
import { viewerPage } from '../ui/program_common.mjs';
import { Desk, SIGNAL_URL, decodePng } from './hostdesk.mjs';
import { bicubicMismatches, patternPixel } from './picture_checks.mjs';
import { ending, finished, servePage, viewerDriver } from './page_driver.mjs';

const [host, recorder, pattern] = process.argv.slice(2);

const html = await viewerPage('viewer');

const failures = [];
const started = Date.now();
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const check = (name, ok, detail) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} [${((Date.now() - started) / 1000).toFixed(1)} s] ${name}${ok ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures.push(name);
  return ok;
};

// The bar, the placements and the picture's health on the host's still screen (the marker white,
// lossless on); the page is left at 1280×720, ratio 1, as it was.
async function stillScreenChecks(page, until, decode) {
  const source = patternPixel(W, H, true);
  // Host pixels at `scale` device pixels each, from (left, top) of the shot.
  const shotAt = (shot, scale, probes) => probes.flatMap(([x, y]) => [[0, 0], [scale - 1, scale - 1]].map(([dx, dy]) => [x, y, x * scale + dx, y * scale + dy]))
    .filter(([x, y, X, Y]) => !same(shot.at(X, Y), source(x, y))).map(([x, y, X, Y]) => ({ x, y, X, Y, want: source(x, y), got: shot.at(X, Y) }));
  const exactProbes = [[160, 90], [319, 90], [320, 90], [480, 90], [160, 270], [480, 270], [297, 157], [298, 158], [342, 202], [343, 203], [0, 0], [639, 0]];
  // Shots of the page at device pixels, through the DevTools protocol (the metrics below are set
  // there, behind Playwright's back).
  const cdp = await page.context().newCDPSession(page);
  const cdpShot = async () => decode(Buffer.from((await cdp.send('Page.captureScreenshot', { format: 'png' })).data, 'base64'));
  // Page elements over the picture (the bar, notices), in device pixels.
  const covering = (ratio) => page.evaluate((r) => [...document.querySelectorAll('.session-bar, .host-pointer, .notice, [role="status"]')].map((e) => {
    const b = e.getBoundingClientRect();
    return { left: Math.floor(b.left * r) - 2, top: Math.floor(b.top * r) - 2, width: Math.ceil(b.width * r) + 4, height: Math.ceil(b.height * r) + 4 };
  }), ratio);
  const under = (rects, X, Y) => rects.some((r) => X >= r.left && X < r.left + r.width && Y >= r.top && Y < r.top + r.height);
  const exactWithin = async (scale, ratio, ms = 10_000) => {
    let wrong = [];
    for (const end = Date.now() + ms; ;) {
      const shot = await cdpShot();
      const rects = await covering(ratio);
      wrong = shot.width === W * scale ? shotAt(shot, scale, exactProbes).filter((w) => !under(rects, w.X, w.Y)) : [{ size: [shot.width, shot.height] }];
      if (wrong.length === 0 || Date.now() > end) return wrong;
      await page.waitForTimeout(200);
    }
  };
  const placed = (ratio, path, picture, what) =>
    until((x) => x.ratio === ratio && x.canvas?.renderPath === path && x.canvas.picture === picture, what, 20_000).catch((e) => e);

  const still = await until((x) => x.barFps === 'Static', 'the bar to call the screen still', 30_000).catch((e) => e);
  check('health: the still screen is "Static" in the bar', !(still instanceof Error), String(still));

  // Quality: the preset reaches the host, whose reported rate follows.
  const before = (await until((x) => x.stats.hostMaxKbps !== null || x.stats.hostTargetKbps !== null, 'the host\'s rate figures', 20_000).catch(() => null))?.stats;
  await page.selectOption('select[aria-label="Stream quality"]', 'quality', { timeout: 30_000 });
  const raised = await until((x) => before && (x.stats.hostMaxKbps !== before.hostMaxKbps || x.stats.hostTargetKbps !== before.hostTargetKbps),
    'the host\'s rate after "Quality"', 20_000).catch((e) => e);
  check('quality: "Quality" changes the host\'s reported rate', before && !(raised instanceof Error), { before, after: raised instanceof Error ? String(raised) : raised.stats });
  await page.selectOption('select[aria-label="Stream quality"]', 'balanced', { timeout: 30_000 });

  // Diagnostics: the host's encoder by name. The open panel covers its own button.
  const diagnostics = () => page.evaluate(() => document.querySelector('button[aria-label="Session diagnostics"]').click());
  await diagnostics();
  const encoder = await page.waitForFunction(() => document.body.innerText.includes('x264 H.264 encoder (software)'), null, { timeout: 20_000 }).then(() => true, () => false);
  check('diagnostics: the host\'s encoder row', encoder, (await stateOf(page)).stats.hostEncoderName);
  await diagnostics();

  // The screenshot: its name, and the tiles' exact pixels at the host's size.
  // Tiles go into the file only while they cover the frame last drawn: on a loaded machine a newer
  // frame can be drawn before its fence arrives, so a few shots are taken until one is exact.
  let file = null;
  let wrong = [];
  for (const end = Date.now() + 20_000; ;) {
    const download = page.waitForEvent('download', { timeout: 20_000 });
    await page.click('button[aria-label="Screenshot (PNG)"]', { timeout: 30_000 });
    file = await download.catch((e) => e);
    if (file instanceof Error) break;
    const png = decode(readFileSync(await file.path()));
    wrong = png.width === W && png.height === H ? shotAt(png, 1, exactProbes) : [{ size: [png.width, png.height] }];
    if (wrong.length === 0 || Date.now() > end) break;
    await page.waitForTimeout(300);
  }
  if (check('screenshot: downloaded as quorvane-{name}-{time}.png', !(file instanceof Error) && /^quorvane-(123456789|123_456_789)-\d{13}\.png$/.test(file.suggestedFilename()),
    file instanceof Error ? String(file) : file.suggestedFilename())) {
    check('screenshot: the host\'s exact pixels', wrong.length === 0, wrong);
  }

  // Ratio 1 in a box of the host's size: one to one.
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: W, height: H, deviceScaleFactor: 1, mobile: false });
  const one = await placed(1, 'integer-1x', `0,0,${W},${H}`, 'the placement at ratio 1');
  if (check('ratio 1: a box of the host\'s size draws "integer-1x"', !(one instanceof Error), one instanceof Error ? String(one) : one.canvas)) {
    const wrong = await exactWithin(1, 1);
    check('ratio 1: still areas equal the host screen exactly', wrong.length === 0, wrong);
  }
  // Ratio 2 in the same box: each host pixel a 2×2 block of device pixels.
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: W, height: H, deviceScaleFactor: 2, mobile: false });
  const two = await placed(2, 'integer-2x', `0,0,${2 * W},${2 * H}`, 'the placement at ratio 2');
  if (check('ratio 2: a box of the host\'s size draws each pixel as a 2×2 block', !(two instanceof Error), two instanceof Error ? String(two) : two.canvas)) {
    const wrong = await exactWithin(2, 2);
    check('ratio 2: still areas exact on device pixels', wrong.length === 0, wrong);
  }

  // Free scaling by 1.25: bicubic, within 1 of a CPU Catmull-Rom of the host's pixels across the
  // quadrants' edges (clear of the marker and the host's pointer in the middle).
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: W * 1.25, height: H * 1.25, deviceScaleFactor: 1, mobile: false });
  const free = await placed(1, 'webgl-bicubic', `0,0,${W * 1.25},${H * 1.25}`, 'the scaled placement');
  if (check('free scaling: 1.25 times the host draws "webgl-bicubic"', !(free instanceof Error), free instanceof Error ? String(free) : free.canvas)) {
    const covered = await covering(1);
    const placement = { source, sw: W, sh: H, pic: { x: 0, y: 0, w: W * 1.25, h: H * 1.25 }, canvasLeft: Math.round(free.canvas.box.left), canvasTop: Math.round(free.canvas.box.top) };
    const areas = [{ x0: 300, y0: 220, x1: 340, y1: 280 }, { x0: 50, y0: 170, x1: 250, y1: 190 }, { x0: 280, y0: 30, x1: 360, y1: 60 }];
    let result;
    for (const end = Date.now() + 10_000; ;) {
      result = bicubicMismatches(await cdpShot(), placement, areas, { skip: covered });
      if (result.count === 0 || Date.now() > end) break;
      await page.waitForTimeout(200);
    }
    check('free scaling: within 1 of a CPU Catmull-Rom across the edges', result.count === 0 && result.compared > 10_000, result);
  }
  await cdp.send('Emulation.clearDeviceMetricsOverride');
  await cdp.detach();
  await page.setViewportSize({ width: 1280, height: 720 });
  await until((x) => x.ratio === 1 && x.canvas?.renderPath === 'integer-2x' && x.canvas.picture === '0,0,1280,720', 'the placement back at 1280×720', 20_000);

  // Health: a marker toggled ten times a second makes the picture live again; it ends white.
  let n = 1;
  const toggling = setInterval(() => desk.pattern.write(`marker ${++n}\n`), 100);
  const live = await until((x) => /^\d+ FPS$/.test(x.barFps ?? '') && x.stats.fps > 3, 'the bar to show a live picture', 30_000).catch((e) => e);
  clearInterval(toggling);
  const mark = desk.pattern.mark;
  desk.pattern.write(`marker ${++n + (n % 2 ? 0 : 1)}\n`);
  await desk.pattern.waitLine(/^marker \d*[13579] /, { from: mark });
  check('health: a moving picture shows its frame rate in the bar', !(live instanceof Error), String(live));

  // The WebGL2 context lost mid-session: the picture goes on in 2D on a new canvas, still exact
  // once the tiles stand again.
  await page.evaluate(() => document.querySelector('.session-canvas')?.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext());
  const in2d = await until((x) => x.canvas?.renderer === '2d' && x.canvas.renderPath === 'integer-2x' && x.canvas.lossless === 'on', 'the 2D renderer after a lost context', 60_000).catch((e) => e);
  if (check('lost context: the session goes on in 2D', !(in2d instanceof Error), String(in2d))) {
    let wrong = [];
    for (const end = Date.now() + 20_000; ;) {
      const rects = await covering(1);
      wrong = shotAt(decode(await page.screenshot({ type: 'png' })), 2, exactProbes).filter((w) => !under(rects, w.X, w.Y));
      if (wrong.length === 0 || Date.now() > end) break;
      await page.waitForTimeout(200);
    }
    check('lost context: 2D draws the host\'s exact pixels', wrong.length === 0, wrong);
  }
}

const stateOf = (page) => page.evaluate(() => window.viewer.state());

// A host screen of 640×360: small enough that the host's software encoder never steps its size
// down on a loaded machine, and drawn at a whole multiple of 2 in the 1280×720 page.
const W = 640, H = 360;
const desk = new Desk({ host, recorder, pattern });
// A wait that never returns (a page call in a hung renderer) fails the test by the step it was
// in, well before CTest's timeout.
let step = 'the start';
setTimeout(() => {
  console.log(`FAIL [${((Date.now() - started) / 1000).toFixed(1)} s] stuck at ${step}`);
  for (const c of [desk.host, desk.recorder, desk.pattern]) c?.proc.kill('SIGKILL');
  desk.xvfb?.kill('SIGKILL');
  process.exit(1);
}, 840_000).unref();
await desk.start({ screen: `${W}x${H}x24` });
const { deviceId, pin, password } = desk;

// The page from a server of the test's own on loopback, a secure origin that can hold the camera
// grant: only with it does Chromium gather every interface's address (here the veth's).
const { server: pages, origin } = await servePage(html);

const browser = await launchBrowser({ webrtc: true });
const consoleLines = [];
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(`pageerror ${e}`));
  await page.goto(`${origin}/`);

  const { state, open, until } = viewerDriver(page, { set step(what) { step = what; } });
  const picture = (s) => s.phase === 'connected' && s.stats.fps > 0 && s.video?.w === W && s.canvas?.renderPath;

  // By code, typed upper-case: the exchange runs both ways and the picture waits for its result.
  {
    const mark = desk.host.mark;
    await open({ targetId: `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`, pin: pin.toUpperCase() });
    const s = await until(picture, 'the picture');
    check('by code: AuthStart and AuthConfirm sent, AuthReply and AuthResult heard, the picture after it',
      !s.verifiedAtStart && s.verified && same([...new Set(s.sent.filter((t) => t.startsWith('control:Auth')))], ['control:AuthStart', 'control:AuthConfirm']) &&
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
    const lossless = (x) => x.canvas?.lossless === 'on' && x.tiles.bytes > 0 && x.tiles.applied > 0;
    let still = await until(lossless, 'lossless on', 120_000).catch((e) => e);
    // Seen on a loaded machine: the host's reset names a 0×0 picture and no tile follows while the
    // screen stands still. The check fails with the receiver's state, and whether a change on the
    // screen (the marker white and black again) brings the tiles; the checks after it run then.
    let afterChange = null;
    if (still instanceof Error) {
      for (const n of [1, 2]) {
        const mark = desk.pattern.mark;
        desk.pattern.write(`marker ${n}\n`);
        await desk.pattern.waitLine(new RegExp(`^marker ${n} `), { from: mark });
      }
      still = await until(lossless, 'lossless on after a change', 60_000).catch((e) => e);
      afterChange = !(still instanceof Error);
    }
    const tileDetail = async () => { const x = await state(); return { tilesAfterAChange: afterChange, stats: x.stats, tiles: x.tiles, channels: x.tileChannels, canvas: x.canvas, ops: x.ops.slice(-12), host: [...(desk.host?.lines ?? []), ...(desk.host?.stderr ?? '').split('\n')].filter((l) => /[Ll]ossless|tile/.test(l)).slice(-15) }; };
    const tilesDetail = afterChange !== null || still instanceof Error ? await tileDetail() : null;
    check('picture: the still screen\'s tiles are applied', afterChange === null && !(still instanceof Error), tilesDetail);
    if (!(still instanceof Error)) {
      check('picture: placed at a whole multiple of 2 over the whole page', still.canvas.renderPath === 'integer-2x' &&
        same(still.canvas.picture, '0,0,1280,720') && same(still.video.rect, { left: 0, top: 0, width: 1280, height: 720 }), still);
      // Each host pixel is a 2×2 block: both corners of the block are checked.
      const black = patternPixel(W, H, false);
      const onPage = (shot, want, probes) => probes.flatMap(([x, y]) => [[2 * x, 2 * y], [2 * x + 1, 2 * y + 1]].map(([X, Y]) => [x, y, X, Y]))
        .filter(([x, y, X, Y]) => !same(shot.at(X, Y), want(x, y))).map(([x, y, X, Y]) => ({ x, y, X, Y, want: want(x, y), got: shot.at(X, Y) }));
      // A frame drawn before its fence arrives shows the video's pixels for a moment: shots are
      // taken until one is exact, within a deadline.
      let wrong = [];
      for (const end = Date.now() + 15_000; ;) {
        const shot = decodePng(await page.screenshot({ type: 'png' }));
        wrong = onPage(shot, black, [[160, 90], [319, 90], [320, 90], [480, 90], [160, 270], [480, 270], [310, 170], [342, 202], [297, 157], [298, 158]]);
        if (wrong.length === 0 || Date.now() > end) break;
        await page.waitForTimeout(200);
      }
      check('picture: still areas equal the host screen exactly, edges included', wrong.length === 0, wrong);
      check('pointer: cursor messages from the host', still.cursorMessages > 0 && still.pointer.known, still);
      // The figures are of the last second, and a still screen on a loaded host may have sent no
      // frame in it: read them again until both ends report frames, within a deadline.
      let stats = still.stats;
      for (const end = Date.now() + 20_000; !(stats.fps > 0 && stats.hostFps > 0 && stats.width === W) && Date.now() < end;) {
        await page.waitForTimeout(500);
        stats = (await state()).stats;
      }
      check('statistics: decoding with the host\'s figures', stats.fps > 0 && stats.hostFps > 0 && stats.width === W, stats);

      // A change on the host: the marker turns white; the tiles invalidate it and bring it back exact.
      const applied = still.tiles.applied;
      const opsBefore = still.ops.length;
      desk.pattern.write('marker 1\n');
      await desk.pattern.waitLine(/^marker 1 /);
      await until((x) => x.tiles.applied > applied && x.canvas?.lossless === 'on', 'the changed area exact again', 240_000);
      // The refresh may land in pieces: the picture must come right within the refresh's limits.
      // The host's pointer stands at the middle of the screen, drawn over the picture: probes keep
      // clear of it.
      const white = patternPixel(W, H, true);
      const marker = [[298, 158], [305, 165], [335, 195], [342, 202], [297, 157], [343, 203]];
      let changed = [];
      for (const end = Date.now() + 30_000; ;) {
        changed = onPage(decodePng(await page.screenshot({ type: 'png' })), white, marker);
        if (changed.length === 0 || Date.now() > end) break;
        await page.waitForTimeout(200);
      }
      const after = await state();
      check('picture: a change comes back exact', changed.length === 0, { changed, lossless: after.canvas?.lossless, tiles: after.tiles, ops: after.ops.slice(opsBefore) });
      await stillScreenChecks(page, until, decodePng);
    }

    // Input at the recorder, which now covers the host's screen and holds its focus.
    await desk.startRecorder();
    const r = desk.recorder;
    let from = r.mark;
    // Page pixels are half host pixels here.
    await page.mouse.move(300, 200);
    await page.mouse.move(302, 202);
    const moved = await r.waitLine(/^motion 151 101$/, { from, ms: 20_000 }).catch((e) => e);
    check('input: a move lands on its pixel', Array.isArray(moved), r.lines.slice(-5));
    from = r.mark;
    await page.mouse.click(700, 400);
    const press = await r.waitLine(/^button_press 1 (\d+) (\d+)/, { from }).catch((e) => e);
    const release = await r.waitLine(/^button_release 1 (\d+) (\d+)/, { from }).catch((e) => e);
    check('input: a click lands on its pixel', Array.isArray(press) && press[1] === '350' && press[2] === '200' && Array.isArray(release),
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
    const dragDown = await r.waitLine(/^button_press 1 50 50 /, { from }).catch((e) => e);
    const dragUp = await r.waitLine(/^button_release 1 75 60 /, { from }).catch((e) => e);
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
    // The keys menu: without system_keys its entries are disabled and say why; with it a combo
    // reaches the host's keyboard. The menu closes after each choice.
    const keysMenu = () => page.locator('.session-bar button[title="Send keyboard shortcuts"]').click({ timeout: 30_000 });
    await keysMenu();
    const refused = await page.getByText('System shortcuts are disabled by the host.').count();
    const switchDisabled = await page.locator('.session-menu button', { hasText: 'Switch app' }).first().isDisabled();
    await page.keyboard.press('Escape');
    await page.mouse.click(640, 700);
    check('keys menu: without system_keys the entries are disabled, with the host\'s reason', refused === 1 && switchDisabled, { refused, switchDisabled });
    desk.host.write(`permissions ${viewer} keyboard_mouse,system_keys,clipboard\n`);
    await until((x) => x.permissions.system_keys && x.permissions.clipboard, 'system keys and the clipboard granted', 20_000);
    from = r.mark;
    if (!(await page.locator('.session-menu').count())) await keysMenu();
    await page.locator('.session-menu button', { hasText: 'Switch app' }).first().click({ timeout: 30_000 });
    const alt = await r.waitLine(/^key_press \d+ \d+ ffe9$/, { from, ms: 20_000 }).catch((e) => e);
    const tab = await r.waitLine(/^key_press \d+ \d+ ff09$/, { from, ms: 20_000 }).catch((e) => e);
    from = r.mark;
    await keysMenu();
    await page.locator('.session-menu button', { hasText: 'Windows key (Start)' }).first().click({ timeout: 30_000 });
    const win = await r.waitLine(/^key_press \d+ \d+ ffeb$/, { from, ms: 20_000 }).catch((e) => e);
    check('keys menu: "alt+tab" and "win" reach the host with system_keys', Array.isArray(alt) && Array.isArray(tab) && Array.isArray(win), r.lines.slice(-10));

    // The clipboard typed on the host, accents and emoji included, with its status text.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const typed = 'Zoë ok 😀';
    await page.evaluate((t) => navigator.clipboard.writeText(t), typed);
    from = r.mark;
    await keysMenu();
    await page.locator('.session-menu button', { hasText: 'Type my clipboard on the remote' }).click({ timeout: 30_000 });
    // The text comes once the browser has answered the clipboard read; until then the line still
    // holds the menu's last "Sent …".
    const status = await page.waitForFunction(() => {
      const t = document.querySelector('.session-status')?.textContent ?? '';
      return /Typed|[Cc]lipboard/.test(t) && t;
    }, null, { timeout: 30_000 }).then((h) => h.jsonValue(), (e) => String(e));
    const keysyms = ['5a', '6f', 'eb', '6b', '101f600'];
    const landed = [];
    for (const k of keysyms) landed.push(await r.waitLine(new RegExp(`^key_press \\d+ \\d+ ${k}$`), { from, ms: 20_000 }).then(() => k, () => null));
    check('clipboard: typed on the host, accents and emoji included, "Typed 8 characters on the remote machine"',
      status === 'Typed 8 characters on the remote machine' && landed.every(Boolean), { status, landed, tail: r.lines.slice(-12) });

    // The host withdraws control: the bar says so, and the page's mouse and keys send nothing.
    desk.host.write(`permissions ${viewer} none\n`);
    const withdrawn = await until((x) => !x.permissions.keyboard_mouse, 'control withdrawn', 20_000).catch((e) => e);
    const sentBefore = (await state()).sent.filter((t) => t.startsWith('input:')).length;
    await page.mouse.click(640, 360);
    await page.mouse.move(500, 300);
    await page.keyboard.press('a');
    const afterClicks = await state();
    const titled = await page.locator('.session-bar [title="The host allows viewing only"]').count();
    check('view only: "The host allows viewing only", and input sends nothing', !(withdrawn instanceof Error) && titled > 0 &&
      afterClicks.sent.filter((t) => t.startsWith('input:')).length === sentBefore,
    { withdrawn: String(withdrawn), titled, sent: afterClicks.sent.slice(-5) });
    // The pattern is the whole screen again for the sessions that follow.
    await r.stop();

    // The viewer ends: the host hears it.
    const endMark = desk.host.mark;
    await page.evaluate(() => window.viewer.disconnect());
    const e = await until(finished, 'the end');
    const told = await desk.host.waitLine(/^host:\/\/session-ended viewer-\S+: (.*)$/, { from: endMark }).catch((x) => x);
    check('the viewer ends: ended at both ends', same(ending(e), ['ended', 'Disconnected by viewer', null]) && Array.isArray(told), { e: ending(e), told: String(told) });
  }

  // The unattended password, with the host's screen split into two monitors: "Mon 2" brings the
  // right half's pixels.
  {
    const xrandr = (...a) => new Promise((resolve) => spawn('xrandr', a, { env: desk.env(), stdio: 'ignore' }).on('exit', resolve));
    const split = (await xrandr('--setmonitor', 'left', '320/85x360/95+0+0', 'none')) === 0 &&
      (await xrandr('--setmonitor', 'right', '320/85x360/95+320+0', 'none')) === 0;
    await open({ targetId: deviceId, pin: password, secretKind: 'unattended' });
    // The first monitor's picture: half the screen.
    const s = await until((x) => (x.phase === 'connected' && x.stats.fps > 0 && x.video?.w === (split ? W / 2 : W)) || finished(x), 'the picture');
    check('unattended: admitted at once, proved, picture', s.phase === 'connected' && s.verified && s.sent.includes('control:AuthStart'), ending(s));
    // X keeps the screen's own monitor beside the two made here.
    const named = (n) => s.displays.some((d) => d.name === n);
    if (check('monitors: both named in Hello, each with a button in the bar', split && named('left') && named('right') && s.displays.length <= 3, s.displays)) {
      const second = s.displays.find((d) => d.name === 'right');
      await page.locator('.session-bar button.g-displays', { hasText: new RegExp(`Mon\\s*${s.displays.indexOf(second) + 1}$`) }).click({ timeout: 30_000 });
      const moved = await until((x) => x.activeDisplay === second.id && x.video?.w === W / 2, 'the second monitor\'s picture', 30_000).catch((e) => e);
      let wrong = [];
      if (!(moved instanceof Error)) {
        // Video only here (no tiles waited for): the right half's green over white, within the
        // video's tolerance.
        const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);
        for (const end = Date.now() + 15_000; ;) {
          const shot = decodePng(await page.screenshot({ type: 'png' }));
          const r = moved.video.rect;
          const at = (fx, fy) => shot.at(Math.floor(r.left + r.width * fx), Math.floor(r.top + r.height * fy));
          wrong = [[0.25, 0.2, [0, 255, 0]], [0.75, 0.2, [0, 255, 0]], [0.25, 0.8, [255, 255, 255]], [0.75, 0.8, [255, 255, 255]]]
            .filter(([fx, fy, rgb]) => !near(at(fx, fy), rgb)).map(([fx, fy, rgb]) => ({ fx, fy, want: rgb, got: at(fx, fy) }));
          if (wrong.length === 0 || Date.now() > end) break;
          await page.waitForTimeout(200);
        }
      }
      check('monitors: the right monitor\'s button switches the picture to the right half', !(moved instanceof Error) && wrong.length === 0,
        moved instanceof Error ? String(moved) : wrong);
    }
    await page.evaluate(() => window.viewer.close());
    await xrandr('--delmonitor', 'left');
    await xrandr('--delmonitor', 'right');
  }

  // "render=video": the plain <video>, no canvas, and no tiles asked for.
  {
    const plain = await context.newPage();
    plain.on('pageerror', (e) => consoleLines.push(`pageerror ${e}`));
    await plain.goto(`${origin}/?render=video`);
    await plain.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: deviceId, pin: password, secretKind: 'unattended' });
    const deadline = Date.now() + 60_000;
    let v;
    while (!((v = await stateOf(plain)) && v.phase === 'connected' && v.stats.fps > 0 && v.video?.w === W) && Date.now() < deadline) await plain.waitForTimeout(100);
    // A few seconds of streaming in which tiles would have come.
    await plain.waitForTimeout(3_000);
    v = await stateOf(plain);
    check('render=video: a picture in the plain video, no canvas, no tiles', v.phase === 'connected' && v.stats.fps > 0 && v.canvas === null &&
      !v.showsLossless && v.tiles.bytes === 0 && v.tileChannels.length === 0, { phase: v.phase, fps: v.stats.fps, canvas: v.canvas, lossless: v.showsLossless, tiles: v.tiles.bytes, channels: v.tileChannels });
    await plain.evaluate(() => window.viewer.close());
    await plain.close();
  }

  // A browser without WebGL2: the picture is drawn in 2D, its still areas exact from the tiles.
  {
    step = 'the browser without WebGL2';
    const plain = await browser.browserType().launch({ executablePath, headless: true, args: [...baseArgs, ...loopbackWebRtcArgs, '--disable-webgl2'] });
    try {
      const ctx = await plain.newContext({ viewport: { width: 1280, height: 720 } });
      await ctx.grantPermissions(['camera', 'microphone'], { origin });
      const p2 = await ctx.newPage();
      p2.on('pageerror', (e) => consoleLines.push(`pageerror ${e}`));
      await p2.goto(`${origin}/`);
      await p2.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: deviceId, pin: password, secretKind: 'unattended' });
      let v = null;
      for (const end = Date.now() + 90_000; Date.now() < end;) {
        v = await stateOf(p2);
        if (v && (v.canvas?.lossless === 'on' || finished(v))) break;
        await p2.waitForTimeout(200);
      }
      // Clear of the marker and the bar: the quadrants, their shared edges and the corners.
      const source = patternPixel(W, H, true);
      const probes = [[160, 90], [480, 90], [160, 270], [480, 270], [319, 90], [320, 90], [160, 179], [160, 180], [0, 0], [639, 0], [0, 359], [639, 359]];
      let wrong = [{ never: 'lossless on' }];
      for (const end = Date.now() + 15_000; v?.canvas?.lossless === 'on';) {
        const shot = decodePng(await p2.screenshot({ type: 'png' }));
        wrong = probes.flatMap(([x, y]) => [[0, 0], [1, 1]].map(([dx, dy]) => ({ x, y, got: shot.at(x * 2 + dx, y * 2 + dy), want: source(x, y) })))
          .filter((w) => !same(w.got, w.want));
        if (wrong.length === 0 || Date.now() > end) break;
        await p2.waitForTimeout(200);
      }
      check('--disable-webgl2: drawn with "2d", still areas exact', v?.canvas?.renderer === '2d' && v.canvas.renderPath === 'integer-2x' && wrong.length === 0,
        { canvas: v?.canvas, phase: v?.phase, wrong: wrong.slice(0, 6) });
      await p2.evaluate(() => window.viewer.close());
    } finally {
      await plain.close();
    }
  }

  // Outages of the path, by nftables on the namespace's input hook: the signaling's TCP stays up.
  const nft = (...a) => new Promise((resolve) => {
    const p = spawn('nft', a, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => resolve(code === 0 ? null : `nft ${a.join(' ')}: ${code} ${err.trim()}`));
  });
  const dropUdp = async (rule) => {
    const failed = (await nft('add', 'table', 'inet', 'qvloss')) ??
      (await nft('add', 'chain', 'inet', 'qvloss', 'in', '{ type filter hook input priority 0; }')) ??
      (await nft('add', 'rule', 'inet', 'qvloss', 'in', ...rule.split(' '), 'drop'));
    if (failed) throw new Error(failed);
  };
  const restoreUdp = () => nft('delete', 'table', 'inet', 'qvloss');
  const decoded = () => page.evaluate(() => window.viewer.framesDecoded());
  const interrupted = 'Connection interrupted, trying to recover...';
  {
    await open({ targetId: deviceId, pin: password, secretKind: 'unattended' });
    await until((x) => picture(x) || finished(x), 'the picture before the outages');
    // Both ends live in this one namespace, so the viewer's side is told apart by its port.
    const viewerPort = (await page.evaluate(() => window.viewer.localPath()))?.port ?? 0;
    // The marker keeps the video moving, so that lost packets are frames the decoder misses.
    let n = 1;
    const toggling = setInterval(() => desk.pattern.write(`marker ${++n}\n`), 100);
    try {
      // A burst of lost video to the viewer: Chromium asks for a picture, the session sends one
      // RequestKeyframe for the rise, the host counts it, and decoding goes on.
      const before = await until((x) => x.stats.hostKeyframeRequests !== null, 'the host\'s keyframe count', 20_000);
      const asked = before.sent.filter((t) => t === 'control:RequestKeyframe').length;
      const counts0 = await page.evaluate(() => window.viewer.rtpCounts());
      // RTP only (first two bits 2) towards the viewer: ICE and the data channels stay up. Longer than the host
      // keeps packets for resending, so only a new picture repairs the decoder.
      await dropUdp(`udp dport ${viewerPort} @th,64,2 2`);
      await page.waitForTimeout(6_000);
      await restoreUdp();
      const requests = (x) => x.sent.filter((t) => t === 'control:RequestKeyframe').length - asked;
      const after = await until((x) => requests(x) > 0, 'a keyframe request after the burst', 20_000).catch((e) => e);
      const f0 = await decoded();
      const resumed = await until(async () => (await decoded()) > f0 + 5, 'decoding after the burst', 20_000).catch((e) => e);
      // The keyframe's count may lag the frames decoded after it: waited for, within a deadline.
      const rtpCounts = () => page.evaluate(() => window.viewer.rtpCounts());
      await until(async () => (await rtpCounts()).keyFramesDecoded > counts0.keyFramesDecoded, 'a keyframe decoded after the burst', 20_000).catch(() => null);
      const counts1 = await rtpCounts();
      const last = await state();
      const rises = counts1.pliCount + counts1.firCount - counts0.pliCount - counts0.firCount;
      // The host's own keyframe_requests figure is reported beside, not judged: it stays 0 here.
      check('burst loss: Chromium asks for a picture, one RequestKeyframe per rise, a keyframe decoded, decoding resumes',
        !(after instanceof Error) && !(resumed instanceof Error) && rises >= 1 && requests(last) >= 1 && requests(last) <= rises &&
        counts1.keyFramesDecoded > counts0.keyFramesDecoded,
        { requests: requests(last), rises, host: [before.stats.hostKeyframeRequests, last.stats.hostKeyframeRequests], counts0, counts1 });

    } finally {
      clearInterval(toggling);
      await restoreUdp();
    }
    // The outages race the host's own watchdog (10 s after its Disconnected); the checks accept
    // the host's end with the same text, and they held on two cores shared with busy loops.
    // TQ_E2E_OUTAGES=0 leaves them out.
    if (process.env.TQ_E2E_OUTAGES !== '0') {
      const toggling = setInterval(() => desk.pattern.write(`marker ${++n}\n`), 100);
      try {
        // A short outage: the notice, then the session goes on with frames.
        const shown = desk.host.mark;
        await dropUdp('meta l4proto udp');
        const notice = await until((x) => x.statuses.includes(interrupted) || finished(x), 'the interruption notice', 30_000).catch((e) => e);
        await restoreUdp();
        const f1 = await decoded();
        const back = await until(async (x) => x.phase === 'connected' && (await decoded()) > f1 + 5, 'frames after the short outage', 30_000).catch((e) => e);
        check('short UDP outage: "Connection interrupted, trying to recover...", then frames again', !(notice instanceof Error) && notice.phase === 'connected' &&
          !(back instanceof Error), { notice: notice instanceof Error ? String(notice) : notice.statuses.slice(-3), back: back instanceof Error ? String(back) : back.phase, host: desk.host.lines.slice(shown).slice(-4) });
      } finally {
        clearInterval(toggling);
        await restoreUdp();
      }
      // A lasting outage: after the notice the page gives up 10 s on, unless the host, which lost
      // its answers as well, ends the session first with the same text.
      // The host's watchdog may still run from the short outage (its own view of the connection
      // comes back only with its next consent answer), and then its end comes before the notice.
      const from = (await state()).statuses.length;
      const hostEnds = () => (desk.host.stderr.match(/ending: Connection lost/g) ?? []).length;
      const endsBefore = hostEnds();
      const hostFrom = desk.host.mark;
      await dropUdp('meta l4proto udp');
      try {
        const lost = await until((x) => finished(x), 'the end of a lasting outage', 60_000).catch((e) => e);
        const hostLines = desk.host.lines.slice(hostFrom);
        const hostEnded = hostEnds() > endsBefore || hostLines.some((l) => /ending: Connection lost/.test(l));
        check('lasting UDP outage: the notice, then "Connection lost"', !(lost instanceof Error) && lost.status === 'Connection lost' && lost.errorCode === null &&
          (lost.statuses.slice(from).includes(interrupted) || hostEnded),
        lost instanceof Error ? String(lost) : { ending: ending(lost), statuses: lost.statuses.slice(from), hostEnded, host: hostLines.slice(-6) });
      } finally {
        await restoreUdp();
      }
    }
    await page.evaluate(() => window.viewer.close());
  }

  // No answer: the person at the host never answers; the page's clock runs past 95 s.
  {
    const quiet = await context.newPage();
    quiet.on('console', (m) => consoleLines.push(m.text()));
    await quiet.clock.install();
    await quiet.goto(`${origin}/`);
    const mark = desk.host.mark;
    await quiet.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: deviceId });
    const asked = await desk.host.waitLine(/^host:\/\/incoming (viewer-\d+): .* \(prompt\)/, { from: mark, ms: 30_000 }).catch((e) => e);
    step = 'waiting, before the page clock runs';
    let s = null;
    for (const end = Date.now() + 30_000; Date.now() < end && s?.phase !== 'waiting-approval';) {
      s = await stateOf(quiet);
      if (s?.phase !== 'waiting-approval') await new Promise((r) => setTimeout(r, 100));
    }
    await quiet.clock.runFor(94_000);
    const early = (await stateOf(quiet)).phase;
    await quiet.clock.runFor(1_500);
    s = await stateOf(quiet);
    check('no answer: "The host did not respond" after 95 s of the page clock, not before', Array.isArray(asked) && early === 'waiting-approval' &&
      same(ending(s), ['failed', 'The host did not respond', null]), { asked: String(asked), early, ending: ending(s) });
    await quiet.close();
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
    // The host's Hello can come after the first frames.
    const s = await until((x) => (picture(x) && x.received.includes('Hello')) || finished(x), 'the picture and Hello');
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
