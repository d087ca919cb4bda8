// The program's own window as the host: `quorvane` with its built interface, its embedded
// signaling server and host service on Xvfb, headless; a browser viewer asks by prompt, the
// request card in the program's page is answered with chosen rights, the session shows on its
// bar and the bar ends it. Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_host_e2e.mjs <quorvane> <pattern_window> <built interface folder>
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../chromium/chromium.mjs';
import { Child, Desk, SIGNAL_URL } from '../viewer/hostdesk.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '../../../desktop/ui');
const [program, pattern, dist] = process.argv.slice(2);
const uiRequire = createRequire(path.join(ui, 'package.json'));
const { chromium } = uiRequire('playwright-core');
const esbuild = uiRequire('esbuild');

const failures = [];
const started = Date.now();
const check = (name, ok, detail) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} [${((Date.now() - started) / 1000).toFixed(1)} s] ${name}${ok ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures.push(name);
  return ok;
};
// A step that does not finish fails the test by its name well before CTest's timeout, also when a
// page call inside it never returns.
let step = 'the start';
let stopAll = () => {};
setTimeout(() => {
  console.log(`FAIL [${((Date.now() - started) / 1000).toFixed(1)} s] stuck at ${step}`);
  stopAll();
  process.exit(1);
}, 540_000).unref();
const deadline = async (what, ms, fn) => {
  step = what;
  const end = Date.now() + ms;
  for (;;) {
    let timer;
    const left = new Promise((r) => { timer = setTimeout(r, Math.max(0, end - Date.now())); });
    const v = await Promise.race([fn(), left]);
    clearTimeout(timer);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

const bundle = await esbuild.build({
  entryPoints: [path.join(here, '../viewer/real_host_page.tsx')], bundle: true, write: false, format: 'iife',
  target: 'es2022', nodePaths: [path.join(ui, 'node_modules')], logLevel: 'error', jsx: 'automatic',
  loader: { '.css': 'text' }, define: { 'import.meta.env': '{}', 'process.env.NODE_ENV': '"production"' },
});
const html = `<!doctype html><meta charset="utf-8"><title>viewer</title><body><div id="app"></div><script>${bundle.outputFiles[0].text.replace(/<\/script/g, '<\\/script')}</script>`;

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

// The host's display with the pattern; the program in place of the terminal host.
const desk = new Desk({ pattern });
const x = await (async () => {
  const d = desk;
  const proc = spawn('Xvfb', ['-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset', '-displayfd', '3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  d.display = await new Promise((resolve) => {
    let t = '';
    proc.stdio[3].on('data', (b) => { t += b; if (t.includes('\n')) resolve(`:${t.trim()}`); });
  });
  d.xvfb = proc;
  d.pattern = new Child('pattern', [pattern], d.env());
  await d.pattern.waitLine(/^ready/);
  return d;
})();
const home = desk.dir;
mkdirSync(path.join(home, '.quorvane'), { recursive: true });
writeFileSync(path.join(home, '.quorvane', 'identity.json'),
  JSON.stringify({ device_id: desk.deviceId, pin: desk.pin, device_key: '00112233445566778899aabbccddeeff' }));
const devtools = await freePort();
const quorvane = new Child('quorvane', [program], desk.env({
  XDG_RUNTIME_DIR: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
  QUORVANE_WEBVIEW_HEADLESS: '1', QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_SIGNAL_URL: SIGNAL_URL, QUORVANE_UI_FOLDER: dist,
}), { stdin: false });
stopAll = () => { quorvane.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); x.xvfb?.kill('SIGKILL'); };
const logFile = path.join(home, '.quorvane', 'logs', 'quorvane.log');
const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');

const pages = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(html);
});
await new Promise((resolve) => pages.listen(8080, '127.0.0.1', resolve));
const origin = 'http://localhost:8080';

let cdp;
let viewerBrowser;
let app;
try {
  cdp = await deadline('the DevTools port', 120_000, () => chromium.connectOverCDP(`http://127.0.0.1:${devtools}`).catch(() => null));
  app = await deadline('the program page', 120_000, async () =>
    cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('https://app.quorvane.invalid/')));
  await deadline('the host registered', 120_000, async () => /registered/i.test(log()) && log().includes(desk.deviceId));

  viewerBrowser = await launchBrowser({ webrtc: true });
  const context = await viewerBrowser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const viewer = await context.newPage();
  await viewer.goto(`${origin}/`);
  const vstate = () => viewer.evaluate(() => window.viewer.state());
  await viewer.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: desk.deviceId });

  // The person at the host: the card shows, control and files on, clipboard off, accepted.
  const card = app.locator('.card.incoming');
  await card.waitFor({ timeout: 120_000 });
  const rights = card.locator('.switches input[type=checkbox]');
  const want = [true, false, null, true, null]; // keyboard and mouse, clipboard, audio, files, system keys
  for (let i = 0; i < want.length; i++) {
    if (want[i] === null) continue;
    if ((await rights.nth(i).isChecked()) !== want[i]) await rights.nth(i).click();
  }
  const chosen = [];
  for (let i = 0; i < want.length; i++) chosen.push(await rights.nth(i).isChecked());
  await card.locator('footer button.primary').click();
  const s = await deadline('the viewer connected', 120_000, async () => {
    const v = await vstate();
    return (v.phase === 'connected' && v.platform === 'linux') || v.phase === 'failed' || v.phase === 'ended' ? v : null;
  });
  if (!check('program host: accepted from the page with the chosen rights', s.phase === 'connected' && s.verifiedAtStart &&
    s.permissions.keyboard_mouse === true && s.permissions.clipboard === false && s.permissions.file_transfer === true &&
    chosen[0] && !chosen[1] && chosen[3], { s: [s.phase, s.status, s.permissions], chosen })) throw new Error('no session to go on with');
  const picture = await deadline('frames', 120_000, async () => { const v = await vstate(); return v.stats.fps > 0 ? v : null; }).catch((e) => e);
  check('program host: the picture flows', !(picture instanceof Error), String(picture));

  // The session on the program's bar, and its end from there.
  const bar = app.locator('aside.session-bar');
  await bar.waitFor({ timeout: 60_000 });
  check('program host: the session shown on the bar', await bar.isVisible(), null);
  await bar.locator('button.danger').click();
  const e = await deadline('the end', 60_000, async () => { const v = await vstate(); return v.phase === 'ended' || v.phase === 'failed' ? v : null; });
  check('program host: "end" on the bar ends the viewer\'s session', e.phase === 'ended' && e.errorCode === null, [e.phase, e.status]);
  await deadline('the bar gone', 60_000, async () => (await bar.count()) === 0).then(() => check('program host: the bar goes', true), (err) => check('program host: the bar goes', false, String(err)));
} catch (err) {
  failures.push(String(err));
  console.log(`FAIL ${err.stack ?? err}`);
  console.log('quorvane.log tail:', log().slice(-4000));
  if (app) console.log('program page:', app.url(), await app.evaluate(() => document.body.innerHTML.slice(0, 3000)).catch((x) => String(x)));
  console.log('quorvane stderr tail:', quorvane.stderr.slice(-3000));
} finally {
  step = 'the clean-up';
  await Promise.race([viewerBrowser?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  await cdp?.close().catch(() => {});
  pages.close();
  quorvane.proc.kill('SIGTERM');
  await Promise.race([quorvane.exited, new Promise((r) => setTimeout(r, 20_000))]);
  quorvane.proc.kill('SIGKILL');
  await x.stop();
}
process.exitCode = failures.length ? 1 : 0;
