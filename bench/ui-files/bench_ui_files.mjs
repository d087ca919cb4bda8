// make bench BENCH=ui-files: one file of random bytes (BENCH_UI_FILES_MIB MiB, 256 by default)
// down from and up to the program `quorvane` as the host, admitted in its incoming dialog with
// file transfer on, by three viewers in the viewer's own network namespace, alternating round
// by round in one run:
//   anchor   the files bench's client (bench/files: the session tests' viewer on headless
//            Chromium's data channel), bench/ui-files/anchor_client.py;
//   program  the interface in a second program's window (its own HOME and display): the file
//            drawer's native kind, downloads into its folder and uploads from it;
//   browser  the interface in headless Chromium (the viewer test page): the browser kind, the
//            file picker and the browser's download folder.
// Each transfer is timed in its page from the click on the drawer's button to the list's
// "Completed" (the anchor: from its request to the host's completion), and its bytes are
// checked by SHA-256 where they landed. Prints MB/s per case and direction (median of the
// rounds), CPU ms per MB of the viewer's processes and of the host's, then the goal lines.
// Usage (inside tests/e2e/session/run_in_netns.sh):
//   node bench_ui_files.mjs <quorvane> <pattern_window> <built interface folder>
// ROUNDS (default 3) sets the rounds of each case, CASES (comma-separated) picks cases, and
// PROFILE=1 prints where each drawer transfer's time goes instead of figures worth keeping.
// The browser page draws its picture in 2D: WebGL in headless Chromium here is the software
// rasteriser, which a browser with a GPU does not pay for (the program's window has no WebGL
// here and draws in 2D anyway).
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import { copyFileSync, createReadStream, existsSync, mkdirSync, mkdtempSync, openSync, closeSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { baseArgs, loopbackWebRtcArgs } from '../../tests/e2e/chromium/chromium.mjs';
import { chromium, freePort, hostOnDisplay, steps, viewerPage } from '../../tests/e2e/ui/program_common.mjs';
import { Child, Desk, SIGNAL_URL } from '../../tests/e2e/viewer/hostdesk.mjs';
import { viewerDriver, finished } from '../../tests/e2e/viewer/page_driver.mjs';
import { med } from '../viewer/measure.mjs';
import { viewerNamespace } from './netns.mjs';
import { inTree, processTable } from '../proc_stat.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [program, pattern, dist] = process.argv.slice(2).map((p) => path.resolve(p));
const rounds = Number(process.env.ROUNDS ?? 3);
const MiB = 1 << 20;
const sizeMiB = Number(process.env.BENCH_UI_FILES_MIB ?? 256);
const size = sizeMiB * MiB;
const MB = size / 1e6;
const run = steps(4 * 3600_000);
const { deadline } = run;

// ---- the bytes, and where each side keeps them ----
const shaOf = (file) => new Promise((resolve) => {
  if (!existsSync(file)) return resolve(null);
  const h = createHash('sha256');
  createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', () => resolve(null));
});
function writeRandom(file) {
  const fd = openSync(file, 'w');
  for (let left = size; left > 0; left -= 16 * MiB) writeSync(fd, randomBytes(Math.min(left, 16 * MiB)));
  closeSync(fd);
}

// ---- CPU of a process tree: user and system time of it and its descendants, reaped ones too ----
function cpuMs(root) {
  const table = processTable();
  let ms = 0;
  for (const [pid, p] of table) if (inTree(table, pid, root)) ms += p.ms + p.reapedMs;
  return ms;
}
/** The child of this process whose command line holds `text`. */
function childWith(text) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const st = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid && readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(text)) return Number(name);
    } catch { /* gone */ }
  }
  return null;
}

// ---- the page side of a drawer: clicks and the list's states, on the page's own clock ----
function watchTransfers() {
  if (window.benchWatch) return;
  const w = (window.benchWatch = { click: null, states: {} });
  document.addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest('.pane-actions button, .browser-kind button')) w.click = performance.now();
  }, true);
  const note = () => {
    for (const li of document.querySelectorAll('.transfers li')) {
      const key = `${li.querySelector('.direction')?.textContent}${li.querySelector('.name')?.textContent}`;
      const text = li.querySelector('.state')?.textContent?.trim() ?? '';
      const s = (w.states[key] ??= { text: '', changed: 0, at: null });
      if (s.text !== text) {
        s.text = text;
        s.changed++;
        if (!/%/.test(text) && s.at === null) s.at = performance.now();
      }
    }
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
}

/**
 * One transfer in a drawer: `click()` starts it; its seconds from the click to the list's last
 * state, that state, and the CPU ms of `viewerPid`'s tree and of the host's over it.
 */
async function timedInPage(page, key, viewerPid, click) {
  if (profiling) return profiled(page, key, viewerPid, () => timedInPage0(page, key, viewerPid, click));
  return timedInPage0(page, key, viewerPid, click);
}

// PROFILE=1: where a drawer's transfer spends its time (not for figures): the threads of the
// viewer's and the host's processes by CPU, and the page's JavaScript functions by self time.
const profiling = process.env.PROFILE === '1';
function threadsOf(root) {
  const out = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      let pid = Number(name);
      let inTree = false;
      for (let i = 0; i < 64 && pid > 1; i++) {
        if (pid === root) { inTree = true; break; }
        const st = readFileSync(`/proc/${pid}/stat`, 'utf8');
        pid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
      }
      if (!inTree) continue;
      const type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${name}/cmdline`, 'utf8').replace(/\0/g, ' '))?.[1] ?? readFileSync(`/proc/${name}/comm`, 'utf8').trim();
      for (const t of readdirSync(`/proc/${name}/task`)) {
        const st = readFileSync(`/proc/${name}/task/${t}/stat`, 'utf8');
        const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
        out.set(`${name}/${t} ${type}:${st.slice(st.indexOf('(') + 1, st.lastIndexOf(')'))}`, ((Number(f[11]) + Number(f[12])) * 1000) / ticks);
      }
    } catch { /* gone */ }
  }
  return out;
}
async function profiled(page, key, viewerPid, work) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
  const t0 = { viewer: threadsOf(viewerPid), host: threadsOf(hostPid) };
  await cdp.send('Profiler.start');
  const r = await work();
  const { profile } = await cdp.send('Profiler.stop');
  for (const side of ['viewer', 'host']) {
    const t1 = threadsOf(side === 'viewer' ? viewerPid : hostPid);
    const top = [...t1].map(([k, ms]) => [k.replace(/^\S+ /, ''), ms - (t0[side].get(k) ?? 0)]).filter(([, ms]) => ms > 0)
      .reduce((m, [k, ms]) => m.set(k, (m.get(k) ?? 0) + ms), new Map());
    console.log(`profile ${key} ${side} threads (CPU ms over ${r.seconds.toFixed(1)} s):`,
      [...top].sort((a, b) => b[1] - a[1]).slice(0, 10).map(([k, ms]) => `${k} ${ms.toFixed(0)}`).join(', '));
  }
  const self = new Map();
  const dt = new Map();
  profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(name, (self.get(name) ?? 0) + (dt.get(n.id) ?? 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`profile ${key} page JS self time (ms of ${total.toFixed(0)}):`,
    [...self].sort((a, b) => b[1] - a[1]).slice(0, 14).map(([k, ms]) => `${k} ${ms.toFixed(0)}`).join(' | '));
  await cdp.detach().catch(() => {});
  return r;
}

async function timedInPage0(page, key, viewerPid, click) {
  await page.evaluate(watchTransfers);
  await page.evaluate((k) => { window.benchWatch.click = null; delete window.benchWatch.states[k]; }, key);
  const v0 = cpuMs(viewerPid);
  const h0 = cpuMs(hostPid);
  await click();
  let last = -1;
  let moved = Date.now();
  const s = await deadline(`the transfer ${key}`, 3600_000, async () => {
    const got = await page.evaluate((k) => ({ click: window.benchWatch.click, ...(window.benchWatch.states[k] ?? {}) }), key);
    if (got.changed !== last) {
      last = got.changed;
      moved = Date.now();
    }
    if (Date.now() - moved > 180_000) throw new Error(`${key} stuck at ${got.text}`);
    return got.at != null ? got : null;
  });
  const viewer = cpuMs(viewerPid) - v0;
  const host = cpuMs(hostPid) - h0;
  return { state: s.text, seconds: (s.at - s.click) / 1000, viewer, host };
}

// ---- the host ----
const { desk, xvfb, host } = await hostOnDisplay({ program, pattern, dist, run });
const home = realpathSync(desk.dir);
const docs = path.join(home, 'Documents');
mkdirSync(docs, { recursive: true });
const remoteFile = path.join(docs, 'bench.bin');
writeRandom(remoteFile);
const want = await shaOf(remoteFile);

// ---- the viewer's side: its namespace, the second program's desk, the browser's folders ----
const ns = await viewerNamespace();
const work = mkdtempSync(path.join(tmpdir(), 'tq-bench-ui-files-'));
const clientDesk = new Desk({ pattern }, { deviceId: '987654321', pin: 'mn4p7q' });
const clientHome = realpathSync(clientDesk.dir);
copyFileSync(remoteFile, path.join(clientHome, 'send.bin'));
const downloads = path.join(work, 'downloads');
const outbox = path.join(work, 'outbox');
mkdirSync(downloads);
mkdirSync(outbox);
copyFileSync(remoteFile, path.join(outbox, 'send.bin'));
const profile = path.join(work, 'profile');
mkdirSync(path.join(profile, 'Default'), { recursive: true });
writeFileSync(path.join(profile, 'Default', 'Preferences'),
  JSON.stringify({ download: { default_directory: downloads, prompt_for_download: false, directory_upgrade: true } }));

let hostRun = null;
let hostPid = 0;
let viewerRun = null;
let browserContext = null;
let clientXvfb = null;
let anchor = null;
let pageServer = null;
run.stopAll = () => {
  for (const p of [pageServer?.proc, hostRun?.child.proc, viewerRun?.child.proc, anchor?.proc, desk.pattern?.proc, xvfb, clientXvfb]) p?.kill('SIGKILL');
  ns.stop();
};

/** The host's incoming dialog answered: file transfer switched on, then "accept". */
async function admitOnHost(what) {
  const card = hostRun.app.locator('.card.incoming');
  await deadline(`${what}: the host's incoming dialog`, 300_000, async () => (await card.count()) === 1);
  const filesSwitch = card.locator('.switches input[type=checkbox]').nth(3);
  if (!(await filesSwitch.isChecked())) await filesSwitch.click();
  await card.locator('footer button.primary').click();
}
const hostSessionGone = (what) => deadline(`${what}: the host's session gone`, 180_000, async () =>
  (await hostRun.app.locator('aside.session-bar').count()) === 0);

/** The second program, in the viewer's namespace with its own display and HOME. */
async function startViewerProgram() {
  const data = path.join(clientHome, '.quorvane');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'identity.json'),
    JSON.stringify({ device_id: clientDesk.deviceId, pin: clientDesk.pin, device_key: '00112233445566778899aabbccddeeff' }));
  const x = spawn(...(([c, ...a]) => [c, a])(ns.inside(['Xvfb', '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset', '-displayfd', '3'])),
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  clientXvfb = x;
  clientDesk.display = await new Promise((resolve) => {
    let t = '';
    x.stdio[3].on('data', (b) => { t += b; if (t.includes('\n')) resolve(`:${t.trim()}`); });
  });
  const port = await freePort();
  await ns.bridge(port);
  const env = clientDesk.env({
    XDG_RUNTIME_DIR: clientHome, XDG_DATA_HOME: path.join(clientHome, 'data'), XDG_CONFIG_HOME: path.join(clientHome, 'config'),
    QUORVANE_WEBVIEW_HEADLESS: '1', QUORVANE_DEVTOOLS_PORT: String(port), QUORVANE_SIGNAL_URL: SIGNAL_URL, QUORVANE_UI_FOLDER: dist,
  });
  const child = new Child('viewer program', [ns.wrap(work, 'quorvane-viewer', program)], env, { stdin: false });
  const cdp = await deadline('the viewer program\'s DevTools port', 240_000, () => chromium.connectOverCDP(`http://127.0.0.1:${port}`).catch(() => null));
  const app = await deadline('the viewer program\'s page', 120_000, async () =>
    cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('https://app.quorvane.invalid/')));
  app.setDefaultTimeout(90_000);
  await app.evaluate(() => localStorage.setItem('quorvane_render', '2d'));
  return { child, cdp, app };
}

const cases = (process.env.CASES ?? 'anchor,program,browser').split(',');
const results = Object.fromEntries(cases.flatMap((c) => ['down', 'up'].map((d) => [`${c} ${d}`, []])));
const record = (c, dir, r) => {
  const ok = r.ok && r.seconds > 0;
  results[`${c} ${dir}`].push(ok ? { rate: MB / r.seconds, viewer: r.viewer / MB, host: r.host / MB } : null);
  console.log(`round ${r.round} ${c} ${dir}: ${ok ? `${(MB / r.seconds).toFixed(1)} MB/s, viewer ${(r.viewer / MB).toFixed(1)} CPU ms/MB, host ${(r.host / MB).toFixed(1)} CPU ms/MB` : `FAILED ${r.detail ?? ''}`}`);
};

async function anchorRound(round) {
  const target = path.join(docs, 'anchor-up.bin');
  anchor = new Child('anchor', ns.inside(['/usr/bin/python3', path.join(here, 'anchor_client.py'), SIGNAL_URL, desk.deviceId, desk.pin,
    remoteFile, path.join(outbox, 'send.bin'), target]), { ...process.env, NO_COLOR: '1' }, { stdin: false });
  const step = async (name, from) => {
    const m = await anchor.waitLine(new RegExp(`"step": "${name}"`), { from, ms: 3600_000 });
    return { line: anchor.lines.findIndex((l, i) => i >= from && l.includes(`"step": "${name}"`)), value: JSON.parse(m.input) };
  };
  await admitOnHost(`anchor round ${round}`);
  const ready = await step('ready', 0);
  let h0 = cpuMs(hostPid);
  const down = await step('down', ready.line);
  let h1 = cpuMs(hostPid);
  record('anchor', 'down', { round, ok: down.value.ok, seconds: down.value.seconds, viewer: down.value.cpu * 1000, host: h1 - h0 });
  h0 = h1;
  const up = await step('up', down.line);
  h1 = cpuMs(hostPid);
  record('anchor', 'up', { round, ok: up.value.ok, seconds: up.value.seconds, viewer: up.value.cpu * 1000, host: h1 - h0 });
  await anchor.exited;
  rmSync(target, { force: true });
  await hostSessionGone(`anchor round ${round}`);
}

/** The drawer of a connected session screen on `page`, on the host's Documents. */
async function drawerOnDocuments(page, what) {
  // The bar may still be settling after the connect: "Send" again until the drawer shows.
  const browser = page.locator('.session-files .file-browser');
  await deadline(`${what}: the file drawer`, 120_000, async () => {
    if (await browser.isVisible()) return true;
    await page.locator('.session-bar button:has(.l-send)').click({ force: true, timeout: 10_000 }).catch(() => {});
    return browser.waitFor({ timeout: 5000 }).then(() => true, () => false);
  });
  const remote = browser.locator('.pane.remote');
  const names = () => remote.locator('.entries li .name').allTextContents();
  await deadline(`${what}: the host's roots`, 60_000, async () => (await remote.locator('.roots button', { hasText: /^Documents$/ }).count()) === 1);
  await remote.locator('.roots button', { hasText: /^Documents$/ }).click();
  await deadline(`${what}: Documents listed`, 60_000, async () =>
    (await remote.locator('.path-box').textContent()) === docs && (await names()).includes('bench.bin'));
  const row = (pane, name) => pane.locator('.entries li', { has: page.locator('.name', { hasText: new RegExp(`^${name.replace('.', '\\.')}$`) }) });
  return { browser, remote, local: browser.locator('.pane.local'), row };
}

async function programRound(round) {
  const page = viewerRun.app;
  const what = `program round ${round}`;
  await page.locator('.sidebar li button').nth(2).click();
  await page.getByPlaceholder('492 819 023').fill(desk.deviceId);
  await page.getByPlaceholder('Security PIN / Unattended Password (Optional)').fill(desk.pin);
  await page.locator('.quick-connect button[type=submit]').click();
  await admitOnHost(what);
  await deadline(`${what}: connected`, 180_000, async () =>
    (await page.locator('.session-screen').getAttribute('data-phase', { timeout: 1000 }).catch(() => null)) === 'connected');
  const { browser, remote, local, row } = await drawerOnDocuments(page, what);
  await deadline(`${what}: the local folder listed`, 60_000, async () => (await local.locator('.entries li .name').allTextContents()).includes('send.bin'));
  const pid = viewerRun.child.proc.pid;

  const landed = path.join(clientHome, 'bench.bin');
  rmSync(landed, { force: true });
  await row(remote, 'bench.bin').click();
  const down = await timedInPage(page, '↓bench.bin', pid, () => browser.locator('.pane-actions button').nth(1).click());
  const downOk = down.state === 'Completed' && (await shaOf(landed)) === want;
  record('program', 'down', { round, ok: downOk, ...down, detail: down.state });
  rmSync(landed, { force: true });

  const target = path.join(docs, 'send.bin');
  await row(local, 'send.bin').click();
  const up = await timedInPage(page, '↑send.bin', pid, () => browser.locator('.pane-actions button').nth(0).click());
  record('program', 'up', { round, ok: up.state === 'Completed' && (await shaOf(target)) === want, ...up, detail: up.state });
  rmSync(target, { force: true });

  await browser.locator('button[aria-label="Close"]').first().click();
  await page.locator('.session-end').first().click();
  await deadline(`${what}: the viewer screen closing`, 90_000, async () => (await page.locator('.session-screen').count()) === 0);
  await hostSessionGone(what);
}

let browserPage = null;
const browserLines = [];
async function browserRound(round) {
  const page = browserPage;
  const what = `browser round ${round}`;
  const d = viewerDriver(page, run);
  await d.open({ targetId: desk.deviceId, callerName: 'Browser Viewer', lang: 'default' });
  await admitOnHost(what);
  const s = await d.until((x) => (x.phase === 'connected' && x.permissions.file_transfer) || finished(x), `${what}: admitted`, 180_000);
  if (s.phase !== 'connected') throw new Error(`${what}: ${s.phase} ${s.status}`);
  const { browser, remote, row } = await drawerOnDocuments(page, what);
  const pid = childWith(profile);

  const landed = path.join(downloads, 'bench.bin');
  rmSync(landed, { force: true });
  await row(remote, 'bench.bin').click();
  const down = await timedInPage(page, '↓bench.bin', pid, () => browser.locator('.pane-actions button').nth(1).click({ noWaitAfter: true }));
  // The browser saves the finished file after the list reads "Completed".
  const saved = down.state === 'Completed' && await deadline(`${what}: the download saved`, 300_000, async () => {
    const left = readdirSync(downloads);
    return left.includes('bench.bin') && !left.some((f) => f.endsWith('.crdownload'));
  }).catch(() => false);
  record('browser', 'down', { round, ok: saved && (await shaOf(landed)) === want, ...down, detail: down.state });
  for (const f of readdirSync(downloads)) rmSync(path.join(downloads, f), { force: true });

  const target = path.join(docs, 'send.bin');
  const up = await timedInPage(page, '↑send.bin', pid, async () => {
    const chooser = page.waitForEvent('filechooser');
    await browser.locator('.pane-actions button').nth(0).click();
    await (await chooser).setFiles([path.join(outbox, 'send.bin')]);
  });
  record('browser', 'up', { round, ok: up.state === 'Completed' && (await shaOf(target)) === want, ...up, detail: up.state });
  rmSync(target, { force: true });

  await page.evaluate(() => window.viewer.close());
  await hostSessionGone(what);
}

try {
  hostRun = await host.start('the host');
  hostPid = hostRun.child.proc.pid;
  viewerRun = await startViewerProgram();
  browserContext = await chromium.launchPersistentContext(profile, {
    executablePath: ns.wrap(work, 'chromium', '/usr/bin/chromium'), headless: true, args: [...baseArgs, ...loopbackWebRtcArgs],
  });
  // The page from a server on the viewer's own loopback: a secure origin, which Chromium lets
  // reach the host's private address.
  const origin = 'http://localhost:8080';
  mkdirSync(path.join(work, 'page'));
  writeFileSync(path.join(work, 'page', 'index.html'), await viewerPage('viewer'));
  pageServer = new Child('page server', ns.inside(['/usr/bin/python3', '-m', 'http.server', '8080', '--bind', '127.0.0.1', '--directory', path.join(work, 'page')]),
    process.env, { stdin: false });
  await browserContext.grantPermissions(['camera', 'microphone'], { origin });
  browserPage = browserContext.pages()[0] ?? (await browserContext.newPage());
  browserPage.on('console', (m) => browserLines.push(m.text()));
  await browserPage.setViewportSize({ width: 1280, height: 720 });
  // Drawn in 2D: WebGL here is the software rasteriser, which no viewer with a GPU pays for.
  await deadline('the viewer page', 60_000, () => browserPage.goto(`${origin}/?render=2d`).then(() => true, () => false));
  await (await browserContext.newCDPSession(browserPage)).send('Browser.setDownloadBehavior', { behavior: 'default' });

  for (let round = 1; round <= rounds; round++) {
    for (const c of cases) {
      try {
        if (c === 'anchor') await anchorRound(round);
        else if (c === 'program') await programRound(round);
        else await browserRound(round);
      } catch (err) {
        console.log(`round ${round} ${c}: ${err.stack ?? err}`);
        if (hostRun.child.code !== undefined) {
          console.log(`the host program exited with ${hostRun.child.code}; its stderr ends: ${hostRun.child.stderr.slice(-3000)}`);
          console.log('quorvane.log tail:', host.log().slice(-3000));
          throw new Error('the host program is gone');
        }
        if (anchor) console.log(`the anchor's stderr ends: ${anchor.stderr.slice(-3000)}`);
        if (c === 'browser') console.log('the browser page:', JSON.stringify(await browserPage.evaluate(() => window.viewer.state()).catch((e) => String(e))).slice(0, 3000), browserLines.slice(-20));
        for (const dir of ['down', 'up']) if (results[`${c} ${dir}`].length < round) results[`${c} ${dir}`].push(null);
        anchor?.proc.kill('SIGKILL');
        anchor = null;
        if (c === 'program') await viewerRun.app.evaluate(() => document.querySelector('.session-end')?.click()).catch(() => {});
        if (c === 'browser') await browserPage.evaluate(() => window.viewer.close()).catch(() => {});
        await hostSessionGone(`after the failed ${c} round`).catch(() => {});
      }
    }
  }

  const medianOf = (list, k) => {
    const xs = list.filter(Boolean).map((r) => r[k]);
    return xs.length ? med(xs) : null;
  };
  const f = (x) => (x === null ? 'n/a' : x.toFixed(1));
  console.log(`\n${sizeMiB} MiB per transfer, ${rounds} rounds; medians of the rounds that completed intact`);
  console.log(`${'case'.padEnd(10)}${'direction'.padEnd(11)}${'intact'.padStart(8)}${'MB/s'.padStart(9)}${'viewer CPU ms/MB'.padStart(19)}${'host CPU ms/MB'.padStart(17)}`);
  const table = {};
  for (const c of cases) {
    for (const dir of ['down', 'up']) {
      const list = results[`${c} ${dir}`];
      const t = (table[`${c} ${dir}`] = { rate: medianOf(list, 'rate'), viewer: medianOf(list, 'viewer'), host: medianOf(list, 'host') });
      console.log(`${c.padEnd(10)}${(dir === 'down' ? 'download' : 'upload').padEnd(11)}${`${list.filter(Boolean).length}/${list.length}`.padStart(8)}${f(t.rate).padStart(9)}${f(t.viewer).padStart(19)}${f(t.host).padStart(17)}`);
    }
  }
  const goalLine = (name, ours, anchorRate) => {
    if (ours === null || anchorRate === null) {
      console.log(`goal ${name}: ours ${f(ours)} MB/s, anchor ${f(anchorRate)} MB/s, ratio n/a (target >= 0.9) FAIL`);
      return;
    }
    const ratio = ours / anchorRate;
    console.log(`goal ${name}: ours ${ours.toFixed(2)} MB/s, anchor ${anchorRate.toFixed(2)} MB/s, ratio ${ratio.toFixed(3)} (target >= 0.9) ${ratio >= 0.9 ? 'PASS' : 'FAIL'}`);
  };
  goalLine('page_download_rate', (table['program down']?.rate ?? null), (table['anchor down']?.rate ?? null));
  goalLine('page_upload_rate', (table['program up']?.rate ?? null), (table['anchor up']?.rate ?? null));
  goalLine('browser_download_rate', (table['browser down']?.rate ?? null), (table['anchor down']?.rate ?? null));
  goalLine('browser_upload_rate', (table['browser up']?.rate ?? null), (table['anchor up']?.rate ?? null));
} catch (err) {
  host.failed(run.failures, err, hostRun);
} finally {
  run.step = 'the clean-up';
  anchor?.proc.kill('SIGKILL');
  await Promise.race([browserContext?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  if (viewerRun) {
    await viewerRun.cdp.close().catch(() => {});
    viewerRun.child.proc.kill('SIGTERM');
    const t = setTimeout(() => viewerRun.child.proc.kill('SIGKILL'), 20_000);
    await viewerRun.child.exited;
    clearTimeout(t);
  }
  if (hostRun) await host.stop(hostRun);
  clientXvfb?.kill('SIGTERM');
  pageServer?.proc.kill('SIGTERM');
  ns.stop();
  await desk.stop();
  // A browser profile inside may still be settling; what is left is only a temporary folder.
  for (const dir of [clientDesk.dir, work]) {
    try { rmSync(dir, { recursive: true, force: true, maxRetries: 5 }); } catch { /* left */ }
  }
}
process.exit(0);
