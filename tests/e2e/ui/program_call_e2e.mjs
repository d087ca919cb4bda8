// Call and chat between the viewer in headless Chromium and the program `quorvane` as the host,
// admitted in its incoming dialog, each side fed by Chromium's fake devices from files made here
// (a colour and a tone of its own): chat both ways in order with the unread count, the chat's
// keys kept from the host's screen, the names, a video call started from each side in turn with
// each side seeing the other's colour and hearing its tone, "Muted", press-to-talk, hang-up from
// either side keeping the chat, the session ending mid-call stopping both sides' devices, and the
// viewer's widget in Turkish, English and German. Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_call_e2e.mjs <quorvane> <pattern_window> <input_recorder> <built interface folder>
import { mkdtempSync, rmSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
import path from 'node:path';
import { launchPersistent } from '../chromium/chromium.mjs';
import { hostProgram, startXvfb, steps, viewerPage } from './program_common.mjs';
import { callReadings, fakeDevices, installProbe } from './call_probe.mjs';
import { Child, Desk } from '../viewer/hostdesk.mjs';
import { finished, servePage, viewerDriver } from '../viewer/page_driver.mjs';

const [program, pattern, recorder, dist] = process.argv.slice(2);
const run = steps(600_000);
const { check, failures, deadline, eventually } = run;

// Each side's camera and microphone: one colour and one tone, far apart.
const work = mkdtempSync(path.join(tmpdir(), 'tq-call-'));
const sides = {
  viewer: { colour: '0xe02020', rgb: 'red', hz: 500 },
  host: { colour: '0x2040e0', rgb: 'blue', hz: 1500 },
};
fakeDevices(work, sides);

// The host: its display, the pattern, the recorder of its input, and the program.
const desk = new Desk({ pattern, recorder });
const xvfb = await startXvfb(desk);
desk.pattern = new Child('pattern', [pattern], desk.env());
await desk.pattern.waitLine(/^ready/);
const host = hostProgram({ program, dist, desk, run, env: { QUORVANE_WEBVIEW_SWITCHES: sides.host.switches.join(' ') } });
const viewerDir = mkdtempSync(path.join(tmpdir(), 'tq-call-viewer-'));
const { server: pages, origin } = await servePage(await viewerPage('viewer'));
let program1;
let context;
run.stopAll = () => { program1?.child.proc.kill('SIGKILL'); desk.recorder?.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); xvfb.kill('SIGKILL'); };
try {
  program1 = await host.start('the host');
  const app = program1.app;
  await app.evaluate(installProbe);
  context = await launchPersistent(path.join(viewerDir, 'profile'), { webrtc: true, extra: sides.viewer.switches });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.addInitScript(installProbe);
  // The picture as a plain video: the call needs no picture loop, and on a loaded machine the
  // loop's drawing held the page's thread for tens of seconds.
  await page.goto(`${origin}/?render=video`);
  const d = viewerDriver(page, run);

  // Admitted with keyboard and mouse, so that keys the chat let through would reach the host.
  await d.open({ targetId: desk.deviceId, callerName: 'Call Viewer', lang: 'default' });
  const card = app.locator('.card.incoming');
  await card.waitFor({ timeout: 120_000 });
  const control = card.locator('.switches input[type=checkbox]').nth(0);
  if (!(await control.isChecked())) await control.click();
  await card.locator('footer button.primary').click();
  const s = await d.until((x) => (x.phase === 'connected' && x.permissions.keyboard_mouse && x.stats.fps > 0) || finished(x), 'the admission');
  if (!check('call: admitted in the host\'s dialog with keyboard and mouse', s.phase === 'connected' && s.permissions.keyboard_mouse, [s.phase, s.status])) {
    throw new Error('no session to go on with');
  }
  await desk.startRecorder();

  // The texts as both sides show them: the catalogue's Turkish, English where it has none.
  const keys = ['call.start_voice', 'call.start_video', 'call.calling', 'call.incoming_video', 'call.connecting', 'call.accept', 'call.mic',
    'call.muted', 'call.end', 'call.hold_to_talk', 'call.talking', 'chat.title', 'chat.send', 'chat.placeholder'];
  const catalogue = await page.evaluate((k) => window.viewer.texts('tr', k), keys);
  const say = (key) => catalogue[key];
  const vw = page.locator('.call-widget');
  const hw = app.locator('.call-widget.corner');
  const { button, chatButton, line, phase, level, colour, live, isColour, hears, silent, messages, unread } = callReadings();
  await vw.waitFor({ timeout: 30_000 });
  await hw.waitFor({ timeout: 30_000 });
  check('call: both launchers show "Voice call", "Video call" and "Chat" in Turkish', (await button(vw, say('call.start_video')).count()) === 1 &&
    (await button(hw, say('call.start_voice')).count()) === 1 && (await button(hw, say('chat.title')).count()) === 1 &&
    (await button(vw, say('chat.title')).count()) === 1, catalogue);
  // Each launcher takes clicks where it stands: the viewer's in the lower right, below the
  // session bar; the host's above its session bar, over the lock.
  const placement = (p, widget, bar) => p.evaluate(([w, b]) => {
    const launcher = document.querySelector(`${w} .call-launcher`);
    const r = launcher.getBoundingClientRect();
    const barRect = document.querySelector(b)?.getBoundingClientRect() ?? null;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { hit: launcher.contains(hit), right: innerWidth - r.right, bottom: innerHeight - r.bottom, top: r.top, end: r.bottom,
      barTop: barRect?.top ?? null, barBottom: barRect?.bottom ?? null, locked: document.querySelector('.remote-lock') !== null };
  }, [widget, bar]);
  const [vp, hp] = [await placement(page, '.call-widget', '.viewer-bar'), await placement(app, '.call-widget.corner', 'aside.session-bar')];
  check('call: the viewer\'s launcher takes clicks in the lower right below its session bar, the host\'s above its bar over the lock',
    vp.hit && vp.right < 40 && vp.bottom < 40 && vp.barBottom !== null && vp.top > vp.barBottom &&
    hp.hit && hp.locked && hp.barTop !== null && hp.end <= hp.barTop, { vp, hp });

  // Chat: the viewer's lines counted unread at the host until its chat opens, then in order
  // both ways; the panels named by the host's hostname and the viewer's caller name. The keys
  // typed into the chat reach no window on the host; a key on the picture right after does.
  await chatButton(vw).click();
  const input = vw.locator('.chat-input input');
  const from = desk.recorder.mark;
  await input.click();
  await page.keyboard.type('hello from the viewer');
  await page.keyboard.press('Enter');
  await page.keyboard.type('second line');
  await button(vw, say('chat.send')).click();
  await eventually('call: two lines from the viewer count 2 unread at the host while its chat is closed', 30_000, async () => (await unread(hw)) === '2');
  await page.locator('.session-picture video').click({ position: { x: 100, y: 100 } });
  await page.keyboard.press('z');
  const control_ = await desk.recorder.waitLine(/^key_press \d+ \d+ 7a$/, { from, ms: 30_000 }).then(() => true, () => false);
  const keyLines = desk.recorder.lines.slice(from).filter((l) => /^key_(press|release)/.test(l));
  check('call: keys typed in the chat reach no window on the host, a key on the picture does',
    control_ && keyLines.findIndex((l) => / 7a$/.test(l)) === 0, keyLines.slice(0, 8));
  await chatButton(hw).click();
  await hw.locator('.chat-input input').fill('hi from the host');
  await hw.locator('.chat-input input').press('Enter');
  await eventually('call: chat both ways in order, the host\'s count cleared by opening', 30_000, async () =>
    (await messages(vw)).join('|') === 'mine:hello from the viewer|mine:second line|theirs:hi from the host' &&
    (await messages(hw)).join('|') === 'theirs:hello from the viewer|theirs:second line|mine:hi from the host' && (await unread(hw)) === null,
  async () => [await messages(vw), await messages(hw), await unread(hw)]);
  const names = [await vw.locator('.chat-panel header span').textContent(), await hw.locator('.chat-panel header span').textContent()];
  check('call: the viewer names the host by its hostname, the host the viewer by its caller name', names[0] === hostname() && names[1] === 'Call Viewer', names);
  await button(hw, 'Close').click();
  await button(vw, 'Close').click();

  // A video call from the viewer, accepted at the host: each side sees the other's colour and
  // hears the other's tone.
  const inCall = async (what) => {
    await eventually(`call: ${what}: both sides active`, 120_000, async () => (await phase(vw)) === 'active' && (await phase(hw)) === 'active',
      async () => [await phase(vw), await phase(hw), await line(vw), await line(hw)]);
    await eventually(`call: ${what}: the viewer sees the host's blue and hears its ${sides.host.hz} Hz`, 60_000, async () =>
      isColour(await colour(page), 'blue') && (await hears(page, sides.host.hz)),
    async () => [await colour(page), await level(page, sides.host.hz)]);
    await eventually(`call: ${what}: the host sees the viewer's red and hears its ${sides.viewer.hz} Hz`, 60_000, async () =>
      isColour(await colour(app), 'red') && (await hears(app, sides.viewer.hz)),
    async () => [await colour(app), await level(app, sides.viewer.hz)]);
  };
  await button(vw, say('call.start_video')).click();
  await eventually('call: the viewer calls ("Calling..."), the host rings ("Incoming video call")', 30_000, async () =>
    (await line(vw)) === say('call.calling') && (await line(hw)) === say('call.incoming_video'),
  async () => [await line(vw), await line(hw)]);
  const hostCardName = await hw.locator('.call-card .call-name').textContent();
  const viewerCardName = await vw.locator('.call-card .call-name').textContent();
  await button(hw, say('call.accept')).click();
  await inCall('started by the viewer');
  check('call: the cards name the other side', viewerCardName === hostname() && hostCardName === 'Call Viewer', [viewerCardName, hostCardName]);

  // The host's microphone off: "Muted" and silence at the viewer; on again, the tone.
  await button(hw, say('call.mic')).click();
  await eventually('call: the host\'s microphone off shows "Muted" at the viewer, whose sound goes silent', 30_000, async () =>
    (await line(vw)) === say('call.muted') && (await silent(page, sides.host.hz)),
  async () => [await line(vw), await level(page, sides.host.hz)]);
  await button(hw, say('call.mic')).click();
  await eventually('call: the host\'s microphone on again, the viewer hears the tone', 30_000, async () =>
    (await line(vw)) !== say('call.muted') && (await hears(page, sides.host.hz)),
  async () => [await line(vw), await level(page, sides.host.hz)]);

  // Press-to-talk at the viewer: silence at the host until the button is held.
  await button(vw, 'PTT').click();
  await eventually('call: in press-to-talk mode the host hears nothing from the viewer', 30_000, async () => silent(app, sides.viewer.hz),
    () => level(app, sides.viewer.hz));
  const hold = vw.locator('.call-card button.hold-to-talk');
  const box = await hold.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await eventually('call: holding the button ("Talking"), the host hears the viewer\'s tone', 30_000, async () =>
    (await hold.textContent()) === say('call.talking') && (await hears(app, sides.viewer.hz)),
  async () => [await hold.textContent(), await level(app, sides.viewer.hz)]);
  await page.mouse.up();
  await eventually('call: let go, silence again', 30_000, async () =>
    (await hold.textContent()) === say('call.hold_to_talk') && (await silent(app, sides.viewer.hz)),
  async () => [await hold.textContent(), await level(app, sides.viewer.hz)]);
  await button(vw, 'PTT').click();

  // Hang-up at the host: both idle, the chat kept on both sides.
  await button(hw, say('call.end')).click();
  await eventually('call: the host\'s hang-up idles both sides, their devices stopped', 30_000, async () =>
    (await phase(vw)) === 'idle' && (await phase(hw)) === 'idle' && (await live(page)).length === 0 && (await live(app)).length === 0,
  async () => [await phase(vw), await phase(hw), await live(page), await live(app)]);
  await chatButton(vw).click();
  await chatButton(hw).click();
  check('call: the chat is kept on both sides after the hang-up', (await messages(vw)).length === 3 && (await messages(hw)).length === 3,
    [await messages(vw), await messages(hw)]);
  await button(hw, 'Close').click();
  await button(vw, 'Close').click();

  // A video call from the host, accepted at the viewer; the viewer hangs up.
  await button(hw, say('call.start_video')).click();
  await eventually('call: the host calls, the viewer rings', 30_000, async () =>
    (await line(hw)) === say('call.calling') && (await line(vw)) === say('call.incoming_video'),
  async () => [await line(vw), await line(hw)]);
  await button(vw, say('call.accept')).click();
  await inCall('started by the host');
  await button(vw, say('call.end')).click();
  await eventually('call: the viewer\'s hang-up idles both sides, their devices stopped', 30_000, async () =>
    (await phase(vw)) === 'idle' && (await phase(hw)) === 'idle' && (await live(page)).length === 0 && (await live(app)).length === 0,
  async () => [await phase(vw), await phase(hw), await live(page), await live(app)]);
  await chatButton(vw).click();
  check('call: the chat is kept after the viewer\'s hang-up', (await messages(vw)).length === 3, await messages(vw));
  await button(vw, 'Close').click();

  // The viewer's widget in English and in German (which has no call texts: English shows).
  for (const lang of ['en', 'de']) {
    await page.evaluate((l) => window.viewer.language(l), lang);
    const shown = await page.evaluate((l) => window.viewer.texts(l, ['call.start_video', 'chat.title']), lang);
    await eventually(`call: the viewer's launcher in ${lang}: "${shown['call.start_video']}", "${shown['chat.title']}"`, 10_000, async () =>
      (await button(vw, shown['call.start_video']).count()) === 1 && (await button(vw, shown['chat.title']).count()) === 1 &&
      shown['call.start_video'] === 'Video call');
  }
  await page.evaluate(() => window.viewer.language('default'));

  // The session ending mid-call stops both sides' cameras and microphones.
  await button(vw, say('call.start_video')).click();
  await button(hw, say('call.accept')).click();
  await eventually('call: a third call active with both sides\' devices live', 120_000, async () =>
    (await phase(vw)) === 'active' && (await phase(hw)) === 'active' && (await live(page)).join() === 'audio,video' && (await live(app)).join() === 'audio,video',
  async () => [await phase(vw), await phase(hw), await live(page), await live(app)]);
  await app.locator('aside.session-bar button.danger').click();
  await eventually('call: the host ending the session mid-call stops both sides\' cameras and microphones', 60_000, async () =>
    (await live(page)).length === 0 && (await live(app)).length === 0 && (await d.state()).phase === 'ended',
  async () => [await live(page), await live(app), (await d.state()).phase]);
} catch (err) {
  host.failed(failures, err, program1);
} finally {
  run.step = 'the clean-up';
  await Promise.race([context?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  pages.close();
  if (program1) await host.stop(program1);
  await desk.stop();
  rmSync(viewerDir, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
process.exitCode = failures.length ? 1 : 0;
