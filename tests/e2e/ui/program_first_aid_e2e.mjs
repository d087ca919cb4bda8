// First aid at the program: the web-service stand-in in front of a real signaling server, the
// program hosting through it; a second start with "quorvane://help/<token>" opens the answer
// screen in the running program, Allow arms the host and reports ready to the service, the
// helper's browser viewer gets in with kind "help" and the armed secret, Close disarms and the
// same secret is refused. Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_first_aid_e2e.mjs <quorvane> <quorvane-signal> <pattern_window> <built interface folder>
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser } from '../chromium/chromium.mjs';
import { hostProgram, startXvfb, steps, viewerPage } from './program_common.mjs';
import { Child, Desk } from '../viewer/hostdesk.mjs';
import { startWebService } from '../web-service/server.mjs';

const [program, signalProgram, pattern, dist] = process.argv.slice(2);
const checks = steps(240_000);
const { check, failures, deadline } = checks;
const html = await viewerPage('helper');

// The host's display with the pattern; the program hosts on it.
const desk = new Desk({ pattern });
await startXvfb(desk);
desk.pattern = new Child('pattern', [pattern], desk.env());
await desk.pattern.waitLine(/^ready/);
const signal = new Child('signal', [signalProgram], desk.env(), { stdin: false });
await signal.waitLine(/^Signaling server on/);
const service = await startWebService({ port: 0, appDir: dist, signalTarget: '127.0.0.1:3000', appOrigins: ['https://app.quorvane.invalid'] });
const serviceUrl = service.url;
const signalUrl = serviceUrl.replace('http:', 'ws:') + '/ws';

const host = hostProgram({
  program, dist, desk, run: checks, signalUrl,
  // The stand-in is on loopback, which the page's origin may not reach under Chromium's local
  // network checks even with the shell's grant; the maker's service is never on loopback.
  env: { QUORVANE_WEBVIEW_SWITCHES: '--disable-features=LocalNetworkAccessChecks' },
});
const { data, log, consoleLines } = host;
let started;
checks.stopAll = () => { started?.child.proc.kill('SIGKILL'); signal.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); desk.xvfb?.kill('SIGKILL'); };

const pages = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(html);
});
await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
const origin = `http://localhost:${pages.address().port}`;

let browser;
let app;
let link;
try {
  started = await host.start('through the stand-in');
  app = started.app;

  // The helper's link, handed to the running program by a second start.
  link = service.hooks.createHelpLink('Ayşe Helper');
  const second = new Child('quorvane (link)', [program, `quorvane://help/${link.token}`], started.env, { stdin: false });
  await deadline('the second start handing the link over', 60_000, async () => second.code !== undefined);
  const dialog = app.locator('.card.first-aid');
  await deadline('the answer screen asking', 60_000, async () => (await dialog.textContent().catch(() => '')).includes('Ayşe Helper'));
  check('first aid: the link opens the answer screen with the helper\'s name', true);
  await dialog.locator('button.primary').click();
  const ready = await deadline('the ready report', 60_000, async () => service.hooks.helpReady(link.token));
  check('first aid: Allow reports ready with this computer\'s ID and control', ready.deviceId.replace(/\D/g, '') === desk.deviceId && ready.control === true && ready.pin !== desk.pin,
    { deviceId: ready.deviceId, control: ready.control });

  browser = await launchBrowser({ webrtc: true });
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const helper = await context.newPage();
  await helper.goto(`${origin}/`);
  const open = () => helper.evaluate((o) => window.viewer.open(o), { signalUrl, targetId: desk.deviceId, pin: ready.pin, secretKind: 'help', callerName: 'Ayşe Helper' });
  const settled = (what) => deadline(what, 120_000, async () => {
    const v = await helper.evaluate(() => window.viewer.state());
    return v && ((v.phase === 'connected' && v.platform === 'linux') || v.phase === 'failed' || v.phase === 'ended') ? v : null;
  });
  await open();
  const h = await settled('the helper connected');
  check('first aid: the helper gets in with the armed secret, control on, no dialog', h.phase === 'connected' && h.verified && h.permissions.keyboard_mouse === true &&
    (await app.locator('.card.incoming').count()) === 0, [h.phase, h.status, h.permissions]);
  check('first aid: the host took it as a "help" request', /auth(_type)?[=: ]+help/.test(log()), log().split('\n').filter((l) => /request/i.test(l)).slice(-3));
  await deadline('"connected" on the answer screen', 60_000, async () => (await dialog.locator('button', { hasText: 'Close' }).count()) === 1)
    .then(() => check('first aid: the answer screen shows the helper connected', true), (e) => check('first aid: the answer screen shows the helper connected', false, String(e)));

  // Close disarms: the helper's session ends from the bar, and the same secret no longer opens.
  await dialog.locator('button', { hasText: 'Close' }).click({ force: true });
  await app.locator('aside.session-bar button.danger').click();
  await settled('the helper session ended');
  await open();
  const again = await settled('the same secret again');
  check('first aid: after Close the same secret is refused', again.phase === 'failed', [again.phase, again.status]);

  const secrets = { pin: desk.pin, token: link.token, secret: link.secret, armed: ready.pin };
  const where = { 'quorvane.log': log(), 'host.log': existsSync(path.join(data, 'host.log')) ? readFileSync(path.join(data, 'host.log'), 'utf8') : '', console: consoleLines.join('\n') };
  const hits = Object.entries(where).flatMap(([w, text]) => Object.entries(secrets).filter(([, v]) => v && text.includes(v)).map(([k]) => `${k} in ${w}`));
  check('first aid: no PIN, token or secret in the logs or the console', hits.length === 0, hits);
} catch (err) {
  failures.push(String(err));
  console.log(`FAIL ${err.stack ?? err}`);
  console.log('quorvane.log tail:', log().slice(-4000));
  if (app) console.log('program page:', await app.evaluate(() => document.body.innerText.slice(0, 2000)).catch((x) => String(x)));
  console.log('quorvane stderr tail:', started?.child.stderr.slice(-2000));
  console.log('service requests:', JSON.stringify(service.hooks.requests().slice(-10)));
  console.log('console:', consoleLines.slice(-10).join('\n'));
} finally {
  checks.step = 'the clean-up';
  await Promise.race([browser?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  pages.close();
  if (started) await host.stop(started);
  await signal.stop();
  await service.close();
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
