// The program's own window and its updates: `quorvane` shown on Xvfb under openbox, hosting
// through the web-service stand-in in front of a real signaling server, updates from a local
// HTTPS host with a test authority and packages signed by the minisign tool. Real X clicks on
// the caption buttons minimise, maximise ("Restore Down") and close (the window withdraws and
// the page still gets its events); a drag on the top bar moves the window and a double click
// there maximises it. The settings' check shows the stand-in's published version, and "Check
// failed" with the stand-in stopped, each back to "Check for Updates"; the top bar offers
// "Install update 0.1.37", a badly signed package gives "Update failed, try again", a good one
// installs and the program starts again in place; with silent updates on, an idle program
// installs by itself. The package is a small script that runs the built program again. Runs in
// the veth namespace of run_in_netns.sh.
// Usage: node program_window_e2e.mjs <quorvane> <quorvane-signal> <pattern_window> <built interface folder>
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { hostProgram, startXvfb, steps, xInput } from './program_common.mjs';
import { Child, Desk } from '../viewer/hostdesk.mjs';
import { startWebService } from '../web-service/server.mjs';

const [built, signalProgram, pattern, dist] = process.argv.slice(2);
const checks = steps(540_000);
const { check, failures, deadline, eventually } = checks;

const desk = new Desk({ pattern });
await startXvfb(desk);
desk.pattern = new Child('pattern', [pattern], desk.env());
await desk.pattern.waitLine(/^ready/);
const wm = spawn('openbox', [], { env: desk.env(), stdio: 'ignore' });
const input = xInput(desk);
const { x, windowId, press } = input;
const signal = new Child('signal', [signalProgram], desk.env(), { stdin: false });
await signal.waitLine(/^Signaling server on/);
const serviceOptions = { appDir: dist, signalTarget: '127.0.0.1:3000', appOrigins: ['https://app.quorvane.invalid'] };
let service = await startWebService({ port: 0, ...serviceOptions });
const servicePort = service.port;
const signalUrl = service.url.replace('http:', 'ws:') + '/ws';

// The program file an update replaces is a link of the build's in a folder of the test; each
// run of the package links a fresh one and runs that, so an install never reaches the build.
const work = path.join(desk.dir, 'program');
mkdirSync(work);
const keep = path.join(work, '.built');
try { linkSync(built, keep); } catch { copyFileSync(built, keep); chmodSync(keep, 0o755); }
const program = path.join(work, 'quorvane');
linkSync(keep, program);
const marker = path.join(work, 'restarts');
const packageScript = Buffer.from(`#!/bin/sh\necho restarted >> '${marker}'\nln -f '${keep}' '${work}/quorvane-run'\nexec '${work}/quorvane-run' "$@"\n`);
// The program file as it stands, without reading a debug build's gigabyte: an install renames a
// new file over it (another inode).
const fileIdentity = (p) => { const st = statSync(p, { bigint: true }); return `${st.ino}:${st.size}:${st.mtimeNs}`; };
const restarts = () => (existsSync(marker) ? readFileSync(marker, 'utf8').split('\n').filter(Boolean).length : 0);

// The update host: a test authority, its server certificate and a signing key.
const sh = (cmd, args) => execFileSync(cmd, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
writeFileSync(path.join(work, 'san.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
sh('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=ui-update-ca']);
sh('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
sh('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'san.ext']);
sh('minisign', ['-G', '-W', '-f', '-p', 'update.pub', '-s', 'update.sec']);
const sign = (bytes) => {
  writeFileSync(path.join(work, 'pkg'), bytes);
  sh('minisign', ['-S', '-s', 'update.sec', '-m', 'pkg', '-t', 'quorvane update']);
  return readFileSync(path.join(work, 'pkg.minisig'), 'utf8');
};
const routes = new Map();
const updates = https.createServer({ key: readFileSync(path.join(work, 'server.key')), cert: readFileSync(path.join(work, 'server.pem')) }, (req, res) => {
  const body = routes.get(req.url.split('?')[0]);
  if (body === undefined) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'content-length': body.length });
  res.end(body);
});
const updatesPort = await new Promise((r) => updates.listen(0, '127.0.0.1', () => r(updates.address().port)));
const manifest = (version, signature) => Buffer.from(JSON.stringify({
  version, notes: 'Sharper pictures', pub_date: '2026-12-16',
  platforms: { 'linux-x86_64': { url: `https://localhost:${updatesPort}/pkg`, signature } },
}));
const goodSignature = sign(packageScript);
const badSignature = sign(Buffer.from('other bytes'));
routes.set('/pkg', packageScript);
routes.set('/latest.json', manifest('0.1.36', goodSignature));

const host = hostProgram({
  program, dist, desk, run: checks, shown: true, signalUrl,
  env: {
    QUORVANE_UPDATE_ENDPOINT: `https://localhost:${updatesPort}/latest.json`,
    QUORVANE_UPDATE_CA: path.join(work, 'ca.pem'),
    QUORVANE_UPDATE_PUBKEY: readFileSync(path.join(work, 'update.pub')).toString('base64'),
    // The stand-in is on loopback, which the page's origin may not reach under Chromium's
    // local network checks; the maker's site is never on loopback.
    QUORVANE_WEBVIEW_SWITCHES: '--disable-features=LocalNetworkAccessChecks',
  },
});
const { log, consoleLines } = host;
let run;
checks.stopAll = () => { run?.child.proc.kill('SIGKILL'); signal.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); wm.kill('SIGKILL'); desk.xvfb?.kill('SIGKILL'); };

const info = (win) => {
  const text = x('xwininfo', ['-id', win]);
  const num = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(text)?.[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), w: num('Width'), h: num('Height'), map: /Map State: (\w+)/.exec(text)?.[1] };
};
const netState = (win) => x('xprop', ['-id', win, '_NET_WM_STATE']);
const maximised = (win) => /MAXIMIZED_VERT/.test(netState(win)) && /MAXIMIZED_HORZ/.test(netState(win));
const invoke = (app, name, args) => app.evaluate(([n, a]) => window.__QUORVANE_NATIVE__.invoke(n, a).then((ok) => ({ ok }), (err) => ({ err: String(err) })), [name, args]);

try {
  run = await host.start('shown');
  let app = run.app;
  await app.locator('.top-bar .language-menu select').selectOption('en');
  const win = await deadline('the shown window', 60_000, async () => windowId() || null);
  const caption = (label) => app.locator(`.top-bar .caption-buttons button[aria-label="${label}"]`);
  const before = info(win);

  // Maximise and back by the caption button, its label following.
  await press(app, caption('Maximize'));
  await eventually('window: "Maximize" maximises the window and the button says "Restore Down"', 30_000, async () =>
    maximised(win) && (await caption('Restore Down').count()) === 1, () => [netState(win), info(win)]);
  await press(app, caption('Restore Down'));
  await eventually('window: "Restore Down" gives the window its size back', 30_000, async () => {
    const now = info(win);
    return !maximised(win) && now.w === before.w && now.h === before.h && (await caption('Maximize').count()) === 1;
  }, () => [netState(win), info(win)]);

  // A drag on the top bar's empty middle moves the window with the pointer.
  // The empty stretch of the top bar: its spacer's middle, at the bar's mid-height.
  const gap = await app.evaluate(() => {
    const bar = document.querySelector('.top-bar').getBoundingClientRect();
    const spacer = document.querySelector('.top-bar .spacer').getBoundingClientRect();
    return [spacer.left + spacer.width / 2, bar.top + bar.height / 2];
  });
  const [sx, sy] = await input.point(app, gap);
  const from = info(win);
  x('xdotool', ['mousemove', '--window', win, String(sx), String(sy), 'mousedown', '1']);
  // The window follows the pointer from the moment the program sees the press; the pointer
  // moves on in small steps until well after that.
  for (let i = 0; i < 30; i++) {
    x('xdotool', ['mousemove_relative', '--', '4', '3']);
    await new Promise((r) => setTimeout(r, 100));
  }
  await new Promise((r) => setTimeout(r, 500));
  x('xdotool', ['mouseup', '1']);
  await eventually('window: a drag on the top bar moves the window', 30_000, async () => {
    const to = info(win);
    return to.x - from.x >= 20 && to.y - from.y >= 15 && to.x - from.x <= 120 && to.y - from.y <= 90;
  }, () => [from, info(win)]);

  // A double click there maximises; the caption button takes it back.
  await press(app, gap, 2);
  await eventually('window: a double click on the top bar maximises', 30_000, async () =>
    maximised(win) && (await caption('Restore Down').count()) === 1, () => [netState(win), info(win)]);
  await press(app, caption('Restore Down'));
  await deadline('the window restored', 30_000, async () => !maximised(win));

  // Minimise; the window manager gives the window back.
  await press(app, caption('Minimize'));
  await eventually('window: "Minimize" minimises the window', 30_000, async () =>
    /HIDDEN/.test(netState(win)) && (await invoke(app, 'plugin:window|is_minimized')).ok === true, () => [netState(win), info(win)]);
  x('xdotool', ['windowactivate', win]);
  await deadline('the window back from minimised', 30_000, async () => info(win).map === 'IsViewable' && !/HIDDEN/.test(netState(win)));

  // Close withdraws the window; the page still hears its events, and show brings it back.
  await press(app, caption('Close'));
  await eventually('window: "Close" withdraws the window', 30_000, async () =>
    info(win).map === 'IsUnMapped' && (await invoke(app, 'plugin:window|is_visible')).ok === false, () => info(win));
  await app.evaluate(() => {
    window.echoes = [];
    return window.__QUORVANE_NATIVE__.listen('test://echo', (e) => window.echoes.push(e.payload));
  });
  await invoke(app, 'plugin:event|emit', { event: 'test://echo', payload: 7 });
  await eventually('window: the closed window\'s page still gets events', 30_000, async () =>
    (await app.evaluate(() => window.echoes)).includes(7));
  await invoke(app, 'plugin:window|show');
  await deadline('the window shown again', 30_000, async () => windowId() === win && info(win).map === 'IsViewable');

  // The settings' check: the stand-in publishes 0.1.37, and the automatic check it asks for
  // finds a package signed with another key's signature. Silent updates off for now.
  await app.locator('.sidebar button', { hasText: 'Settings' }).click();
  const silent = app.getByLabel('Silent Background Updates');
  if (await silent.isChecked()) await silent.click();
  service.hooks.setVersion('0.1.37');
  routes.set('/latest.json', manifest('0.1.37', badSignature));
  const checkButton = app.locator('.settings button', { hasText: /Check for Updates|Checking|Up to date|Check failed|Update available/ });
  await checkButton.click();
  await eventually('updates: the check shows "Update available: v0.1.37"', 30_000, async () =>
    (await checkButton.textContent()).trim() === 'Update available: v0.1.37', () => checkButton.textContent());
  await eventually('updates: the check button says "Check for Updates" again', 30_000, async () =>
    (await checkButton.textContent()).trim() === 'Check for Updates');
  const updateButton = app.locator('.top-bar .update-button');
  await eventually('updates: the top bar offers "Install update 0.1.37" with the notes', 30_000, async () =>
    (await updateButton.textContent().catch(() => '')).trim() === 'Install update 0.1.37' && (await updateButton.getAttribute('title')) === 'Sharper pictures');
  const programBefore = fileIdentity(program);
  await press(app, updateButton);
  await eventually('updates: a badly signed package gives "Update failed, try again"', 60_000, async () =>
    (await updateButton.textContent()).trim() === 'Update failed, try again', () => updateButton.textContent());
  check('updates: the refused package left the program file as it was', fileIdentity(program) === programBefore && restarts() === 0, null);
  check('updates: the failed install is logged', consoleLines.some((l) => l.startsWith('[Updater] install failed:')), consoleLines.slice(-5));

  // With the stand-in stopped the check fails, then offers itself again.
  await service.close();
  await checkButton.click();
  await eventually('updates: with the stand-in stopped the check says "Check failed"', 30_000, async () =>
    (await checkButton.textContent()).trim() === 'Check failed' && /danger/.test(await checkButton.getAttribute('class')), () => checkButton.textContent());
  const failedAt = Date.now();
  await eventually('updates: "Check for Updates" again after the failure', 30_000, async () =>
    (await checkButton.textContent()).trim() === 'Check for Updates');
  check('updates: the failure showed for about 4 s', Date.now() - failedAt >= 3_000, Date.now() - failedAt);
  service = await startWebService({ port: servicePort, ...serviceOptions });

  // A good package: the press installs it and the program starts again in place, the switch
  // turned on again first, so that the next run installs by itself.
  // The install takes the offer of the last check: the page asks for a new one first.
  await silent.click();
  routes.set('/latest.json', manifest('0.1.37', goodSignature));
  const checked = log().length;
  await app.evaluate(() => window.dispatchEvent(new Event('quorvane:check-update')));
  await deadline('the check of the good package', 60_000, async () => log().slice(checked).includes('update 0.1.37 is available'));
  const mark = log().length;
  await press(app, updateButton);
  await deadline('the package run', 120_000, async () => restarts() === 1);
  check('updates: the press installed the package over the program file', readFileSync(program).equals(packageScript), null);
  await host.attach(run, 'after the install', mark);
  app = run.app;
  await eventually('updates: the program is back after the install (same process, new page)', 60_000, async () =>
    run.child.code === undefined && (await app.locator('[data-testid=home-id]').textContent()).replace(/\D/g, '') === desk.deviceId);

  // Silent updates on and nobody connected: the offer installs by itself.
  await eventually('updates: an idle program with silent updates installs by itself', 120_000, async () => restarts() === 2,
    () => ({ restarts: restarts(), console: consoleLines.filter((l) => l.includes('[Updater]')).slice(-3) }));
  routes.set('/latest.json', manifest('0.1.36', goodSignature));
  await host.attach(run, 'after the silent install');
  app = run.app;
  await eventually('updates: the program is back after the silent install', 60_000, async () =>
    run.child.code === undefined && (await app.locator('[data-testid=home-id]').textContent()).replace(/\D/g, '') === desk.deviceId);
} catch (err) {
  host.failed(failures, err, run);
  console.log('console:', consoleLines.slice(-10).join('\n'));
} finally {
  checks.step = 'the clean-up';
  if (run) await host.stop(run);
  updates.close();
  await service.close();
  await signal.stop();
  wm.kill('SIGTERM');
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
