// Call and chat between the viewer inside a second program `quorvane` (its own HOME and display)
// and the program as the host, connected by ID and PIN from the main window and admitted in the
// host's incoming dialog, each program's web view fed by Chromium's fake devices from files made
// here (a colour and a tone of its own): chat both ways in order with the unread count, the
// names, a video call started from the viewer with each side seeing the other's colour and
// hearing its tone, and the viewer's hang-up idling both sides with the chat kept.
// Runs in the veth namespace of run_in_netns.sh, where both programs live.
// Usage: node program_call_native_e2e.mjs <quorvane> <pattern_window> <built interface folder>
import { mkdtempSync, rmSync } from 'node:fs';
import { hostname, tmpdir } from 'node:os';
import path from 'node:path';
import { catalogue, hostOnDisplay, programPair, quickConnect, steps, viewerProgram } from './program_common.mjs';
import { callReadings, fakeDevices, installProbe } from './call_probe.mjs';

const [program, pattern, dist] = process.argv.slice(2);
const run = steps(840_000);
const { check, failures, eventually } = run;

// Each side's camera and microphone: one colour and one tone, far apart.
const work = mkdtempSync(path.join(tmpdir(), 'tq-call-native-'));
const sides = {
  viewer: { colour: '0xe02020', rgb: 'red', hz: 500 },
  host: { colour: '0x2040e0', rgb: 'blue', hz: 1500 },
};
fakeDevices(work, sides);
for (const side of Object.values(sides)) side.switches = side.switches.join(' ');

// The host: its display, the pattern and the program; the viewer: a second program with a HOME
// and a display of its own. Each program's web view gets its own fake devices.
const { desk, xvfb, host } = await hostOnDisplay({ program, pattern, dist, run, env: { QUORVANE_WEBVIEW_SWITCHES: sides.host.switches } });
const { viewerDesk, viewerXvfb, viewer } = await viewerProgram({ program, pattern, dist, run, env: { QUORVANE_WEBVIEW_SWITCHES: sides.viewer.switches } });

const programs = programPair(run, { desk, xvfb, host }, { viewerDesk, viewerXvfb, viewer });

try {
  const { app, page } = await programs.start();
  for (const p of [app, page]) await p.evaluate(installProbe);
  // The picture as a plain video: the call needs no picture loop, which on a loaded machine's
  // software rasteriser holds the page's thread.
  await page.evaluate(() => localStorage.setItem('quorvane_render', 'video'));

  // Quick connect by ID and PIN; the host's person admits it.
  const admitted = await quickConnect(run, page, app, desk);
  if (!check('call: the second program connects by ID and PIN, admitted in the host\'s dialog', admitted === 'connected', admitted)) {
    throw new Error('no session to go on with');
  }

  // The texts as both programs show them: the start language's, English where it has none.
  const { lookup, startLanguage } = await catalogue();
  const say = (key) => lookup(startLanguage, key);
  const vw = page.locator('.session-screen .call-widget');
  const hw = app.locator('.call-widget.corner');
  const { button, chatButton, line, phase, level, colour, live, isColour, hears, messages, unread } = callReadings();
  await vw.waitFor({ timeout: 60_000 });
  await hw.waitFor({ timeout: 60_000 });

  // Chat: the viewer's two lines counted unread at the host until its chat opens, then in order
  // both ways; the panels named by the host's hostname and by this computer's name and ID.
  await chatButton(vw).click();
  const input = vw.locator('.chat-input input');
  await input.fill('hello from the viewer');
  await input.press('Enter');
  await input.fill('second line');
  await button(vw, say('chat.send')).click();
  await eventually('call: two lines from the viewer program count 2 unread at the host while its chat is closed', 60_000,
    async () => (await unread(hw)) === '2', () => unread(hw));
  await chatButton(hw).click();
  await hw.locator('.chat-input input').fill('hi from the host');
  await hw.locator('.chat-input input').press('Enter');
  await eventually('call: chat both ways in order, the host\'s count cleared by opening', 60_000, async () =>
    (await messages(vw)).join('|') === 'mine:hello from the viewer|mine:second line|theirs:hi from the host' &&
    (await messages(hw)).join('|') === 'theirs:hello from the viewer|theirs:second line|mine:hi from the host' && (await unread(hw)) === null,
  async () => [await messages(vw), await messages(hw), await unread(hw)]);
  const names = [await vw.locator('.chat-panel header span').textContent(), await hw.locator('.chat-panel header span').textContent()];
  check('call: the viewer program names the host by its hostname, the host the viewer by its name and ID',
    names[0] === hostname() && names[1] === `${hostname()} (987 654 321)`, names);
  await button(hw, 'Close').click();
  await button(vw, 'Close').click();

  // A video call from the viewer program, accepted at the host: each side sees the other's
  // colour and hears the other's tone.
  await button(vw, say('call.start_video')).click();
  await eventually('call: the viewer program calls ("Calling..."), the host rings ("Incoming video call")', 60_000, async () =>
    (await line(vw)) === say('call.calling') && (await line(hw)) === say('call.incoming_video'),
  async () => [await line(vw), await line(hw)]);
  await button(hw, say('call.accept')).click();
  await eventually('call: both sides active', 180_000, async () => (await phase(vw)) === 'active' && (await phase(hw)) === 'active',
    async () => [await phase(vw), await phase(hw), await line(vw), await line(hw)]);
  await eventually(`call: the viewer program sees the host's blue and hears its ${sides.host.hz} Hz`, 90_000, async () =>
    isColour(await colour(page), 'blue') && (await hears(page, sides.host.hz)),
  async () => [await colour(page), await level(page, sides.host.hz)]);
  await eventually(`call: the host sees the viewer program's red and hears its ${sides.viewer.hz} Hz`, 90_000, async () =>
    isColour(await colour(app), 'red') && (await hears(app, sides.viewer.hz)),
  async () => [await colour(app), await level(app, sides.viewer.hz)]);

  // Hang-up at the viewer program: both idle with their devices stopped, the chat kept.
  await button(vw, say('call.end')).click();
  await eventually('call: the viewer program\'s hang-up idles both sides, their devices stopped', 60_000, async () =>
    (await phase(vw)) === 'idle' && (await phase(hw)) === 'idle' && (await live(page)).length === 0 && (await live(app)).length === 0,
  async () => [await phase(vw), await phase(hw), await live(page), await live(app)]);
  await chatButton(vw).click();
  await chatButton(hw).click();
  check('call: the chat is kept on both sides after the hang-up', (await messages(vw)).length === 3 && (await messages(hw)).length === 3,
    [await messages(vw), await messages(hw)]);
} catch (err) {
  programs.failed(failures, err);
} finally {
  run.step = 'the clean-up';
  await programs.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exitCode = failures.length ? 1 : 0;
