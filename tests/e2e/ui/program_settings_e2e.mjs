// The program's settings that outlive its runs, and what the top bar shows of its hosting:
// `quorvane` headless on Xvfb, hosting first through its embedded server. The indicator turns
// green with the server's host and LAN address; the display choice reaches the host without a
// restart (a viewer's greeting names display 1); the session badge and the page's
// `data-being-viewed` mark follow a viewer's session. A signaling URL stored in the page moves
// hosting to that server after a restart (the web-service stand-in, in front of the same
// embedded server): the host status names it, the stand-in sees the host registered through
// it, the indicator names it. Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_settings_e2e.mjs <quorvane> <pattern_window> <built interface folder>
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { launchBrowser } from '../chromium/chromium.mjs';
import { catalogue, hostProgram, startXvfb, steps, viewerPage } from './program_common.mjs';
import { Child, Desk, HOST_ADDRESS, SIGNAL_URL } from '../viewer/hostdesk.mjs';
import { startWebService } from '../web-service/server.mjs';

const [program, pattern, dist] = process.argv.slice(2);
const checks = steps(360_000);
const { check, failures, deadline, eventually } = checks;
const html = await viewerPage('viewer');
const { lookupOr } = await catalogue();

const desk = new Desk({ pattern });
const xvfb = await startXvfb(desk);
desk.pattern = new Child('pattern', [pattern], desk.env());
await desk.pattern.waitLine(/^ready/);
// The stand-in hands "/ws" to the program's own embedded server.
const service = await startWebService({ port: 0, appDir: dist, signalTarget: '127.0.0.1:3000', appOrigins: ['https://app.quorvane.invalid'] });
const storedUrl = service.url.replace('http:', 'ws:') + '/ws';
const storedHost = new URL(storedUrl).host;
const online = async () => {
  const r = await fetch(`${service.url}/api/presence`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ ids: [desk.deviceId] }) });
  return ((await r.json()).online ?? []).map((id) => String(id).replace(/\D/g, '')).includes(desk.deviceId);
};

const host = hostProgram({ program, dist, desk, run: checks, signalUrl: SIGNAL_URL });
const hostLog = () => (existsSync(path.join(host.data, 'host.log')) ? readFileSync(path.join(host.data, 'host.log'), 'utf8') : '');
let run;
checks.stopAll = () => { run?.child.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); xvfb.kill('SIGKILL'); };

const pages = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(html);
});
await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
const origin = `http://localhost:${pages.address().port}`;

const status = (app) => app.evaluate(() => window.__QUORVANE_NATIVE__.invoke('get_host_status').catch(() => null));
const indicator = async (app) => app.evaluate(() => {
  const i = document.querySelector('.top-bar .indicator');
  return i ? { green: i.classList.contains('green'), text: i.textContent } : null;
});
let browser;
try {
  run = await host.start('first start');
  let app = run.app;

  // The top bar's indicator: green with the embedded server's host, and its LAN address.
  await eventually('settings: the indicator turns green with the server and its LAN address', 60_000, async () => {
    const i = await indicator(app);
    return i?.green && i.text.includes(`${HOST_ADDRESS}:3000`) && /ws:\/\/[\d.]+:3000\/ws/.test(i.text);
  }, () => indicator(app));

  // A viewer: the host captures the display the page chose, without a restart of hosting.
  browser = await launchBrowser({ webrtc: true });
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const viewer = await context.newPage();
  await viewer.goto(`${origin}/`);
  await viewer.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: desk.deviceId, callerName: 'Badge Viewer' });
  await app.locator('.card.incoming footer button.primary').click({ timeout: 120_000 });
  const v = await deadline('the viewer connected', 120_000, async () => {
    const s = await viewer.evaluate(() => window.viewer.state());
    return s && ((s.phase === 'connected' && s.platform === 'linux') || s.phase === 'failed' || s.phase === 'ended') ? s : null;
  });
  check('settings: the host captures the display the page chose (display 1)', v.phase === 'connected' && v.activeDisplay === 1,
    { phase: v.phase, status: v.status, activeDisplay: v.activeDisplay, displays: v.displays });
  check('settings: the display choice updated the host in place', hostLog().split('host pipeline (re)started').length - 1 === 1,
    hostLog().split('\n').filter((l) => l.includes('host pipeline')));

  // The session badge and the page's mark while the viewer is there, gone after.
  const badge = () => app.evaluate(() => ({
    badge: document.querySelector('.top-bar .session-badge')?.textContent.trim() ?? null,
    viewed: document.documentElement.hasAttribute('data-being-viewed'),
  }));
  await eventually('settings: the badge counts the viewer and the page is marked as viewed', 30_000, async () => {
    const b = await badge();
    return b.viewed && b.badge === `1 ${lookupOr('tr', 'host.viewers', '?')}`;
  }, badge);
  await viewer.evaluate(() => window.viewer.disconnect());
  await eventually('settings: badge and mark go with the session', 60_000, async () => {
    const b = await badge();
    return !b.viewed && b.badge === null;
  }, badge);
  await context.close();

  // A URL stored in the page (no screen sets it) takes over after a restart.
  await app.evaluate((url) => localStorage.setItem('remote_signal_url', url), storedUrl);
  await host.stop(run);
  run = await host.start('with a stored URL');
  app = run.app;
  await eventually('settings: the stored URL moves hosting there', 90_000, async () => {
    const s = await status(app);
    return s?.signal_url === storedUrl && s.signaling_connected === true && (await online());
  }, () => status(app));
  await eventually('settings: the indicator names the stored server, green', 30_000, async () => {
    const ind = await indicator(app);
    return ind?.green && ind.text.includes(storedHost);
  }, () => indicator(app));
} catch (err) {
  host.failed(failures, err, run);
} finally {
  checks.step = 'the clean-up';
  await Promise.race([browser?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  pages.close();
  if (run) await host.stop(run);
  await service.close();
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
