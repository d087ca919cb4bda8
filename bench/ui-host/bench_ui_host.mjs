// make bench BENCH=ui-host: the host-side screens of the web interface in the release program on
// one Xvfb (with openbox), warm profiles, rounds alternating between the built interface and the
// shell's placeholder page, both served through the program's development folder setting:
//   - exec of the program to its ID and PIN on screen;
//   - a viewer's ConnectToHost (a WebSocket client of the embedded signaling server) to the
//     caller's name on screen: the incoming-request dialog, against a bare page on the
//     placeholder that writes the "host://incoming" name into the DOM;
//   - a language chosen on the settings screen to that screen drawn in the new language;
//   - the program's idle CPU over 60 s, beside the placeholder's.
// A small observer script served with each page (observer.js) times the frames; the bench reads
// it through the DevTools attach.
//   node bench_ui_host.mjs <quorvane> <built interface folder>
// ROUNDS (per page, default 7), REQUESTS (per round, default 3; the embedded server takes six
// "prompt" requests a minute for one host) and IDLE_SECONDS (default 60) change the run.
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Children, startDisplay } from '../../tests/e2e/shell/harness.mjs';
import { catalogue, chromium, freePort } from '../../tests/e2e/ui/program_common.mjs';
import { Child } from '../../tests/e2e/viewer/hostdesk.mjs';
import { goal, pct } from '../viewer/measure.mjs';
import { inTree, processTable } from '../proc_stat.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [program, dist] = process.argv.slice(2).map((p) => path.resolve(p));
const rounds = Number(process.env.ROUNDS ?? 7);
const requests = Number(process.env.REQUESTS ?? 3);
const idleSeconds = Number(process.env.IDLE_SECONDS ?? 60);
const WebSocket = createRequire(path.join(here, '../../desktop/ui/package.json'))('ws');
const { lookupOr } = await catalogue();

const deviceId = '123456789';
const pin = 'ab3k9m';
const signalUrl = 'ws://localhost:3000/ws';
const appOrigin = 'https://app.quorvane.invalid/';
const now = () => performance.timeOrigin + performance.now();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, test, ms = 120_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(50);
  }
}
function within(what, promise, ms = 120_000) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

if (!existsSync(program)) throw new Error(`no program at ${program} (make release, or QUORVANE_BIN)`);
if (!existsSync(path.join(dist, 'index.html'))) throw new Error(`no built interface in ${dist} (npm run build in desktop/ui)`);

// The two served folders, each with the observer after the page's own script (the shell hashes
// the first script of index.html into the page's policy; the observer is allowed as 'self').
const work = mkdtempSync(path.join(tmpdir(), 'quorvane-bench-ui-host-'));
const observer = readFileSync(path.join(here, 'observer.js'), 'utf8')
  .replace('/*EXPECTED*/ null', JSON.stringify({ id: [deviceId, pin] }));
const folders = { ui: path.join(work, 'ui'), placeholder: path.join(work, 'placeholder') };
cpSync(dist, folders.ui, { recursive: true });
const uiIndex = readFileSync(path.join(dist, 'index.html'), 'utf8');
const afterScript = uiIndex.indexOf('</script>') + '</script>'.length;
if (afterScript < '</script>'.length) throw new Error('the built index.html loads no script');
writeFileSync(path.join(folders.ui, 'index.html'),
  `${uiIndex.slice(0, afterScript)}\n    <script src="./bench-observer.js"></script>${uiIndex.slice(afterScript)}`);
writeFileSync(path.join(folders.ui, 'bench-observer.js'), observer);
// The shell's placeholder page as desktop/shell/webview/assets.cpp writes it for this identity,
// with the observer and the bare incoming page's script in one file: each page loads one script
// more than its own, so neither waits for more fetches than the other.
mkdirSync(folders.placeholder);
writeFileSync(path.join(folders.placeholder, 'index.html'),
  '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Quorvane</title>' +
  '<script src="./bench-observer.js"></script></head>' +
  '<body style="font-family:sans-serif"><h1>Quorvane</h1>' +
  `<p>Device ID ${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)} \u00b7 PIN ${pin}</p></body></html>`);
writeFileSync(path.join(folders.placeholder, 'bench-observer.js'), `${observer}\n${readFileSync(path.join(here, 'anchor.js'), 'utf8')}`);

// One home (identity, browser profile, local storage) per page, kept across its rounds.
const homes = {};
for (const kind of ['ui', 'placeholder']) {
  homes[kind] = path.join(work, `home-${kind}`);
  mkdirSync(path.join(homes[kind], '.quorvane'), { recursive: true });
  writeFileSync(path.join(homes[kind], '.quorvane', 'identity.json'),
    JSON.stringify({ device_id: deviceId, pin, device_key: '00112233445566778899aabbccddeeff' }));
}
const logOf = (kind) => {
  const file = path.join(homes[kind], '.quorvane', 'logs', 'quorvane.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

const children = new Children();
const { DISPLAY } = await startDisplay(children);

/** CPU ms of the program's own process and of its descendants (the browser), by pid. */
function cpuOf(root) {
  const table = processTable();
  const out = { native: table.get(root)?.ms ?? 0, browser: new Map() };
  for (const [pid, p] of table) if (pid !== root && inTree(table, pid, root)) out.browser.set(pid, p.ms);
  return out;
}
const spent = (a, b) => ({
  native: b.native - a.native,
  browser: [...b.browser].reduce((sum, [pid, ms]) => sum + ms - (a.browser.get(pid) ?? 0), 0),
});

/**
 * One start of the program on `kind`'s page: resolves once the observer saw the ID and PIN and
 * the page is attached, with the exec-to-frame time.
 */
async function start(kind) {
  const devtools = await freePort();
  const home = homes[kind];
  const env = {
    ...process.env, DISPLAY, HOME: home, XDG_RUNTIME_DIR: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'), NO_COLOR: '1', QUORVANE_LOG: 'info',
    QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_SIGNAL_URL: signalUrl,
    QUORVANE_UI_FOLDER: folders[kind], QUORVANE_WEBVIEW_SWITCHES: '--disable-gpu',
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const mark = logOf(kind).length;
  const t0 = now();
  const child = new Child('quorvane', [program], env, { stdin: false });
  const run = { kind, child, mark, cdp: null, app: null };
  try {
    await until(`${kind}: the observer's sighting of the ID and PIN`, () => {
      if (child.code !== undefined) throw new Error(`the program ended (${child.code}): ${child.stderr.slice(-2000)}`);
      return logOf(kind).slice(mark).includes('ui-host: the ID and PIN are on screen');
    }, 120_000);
    run.cdp = await until('the DevTools port', () => chromium.connectOverCDP(`http://127.0.0.1:${devtools}`).catch(() => null));
    run.app = await until('the program page', async () =>
      run.cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(appOrigin)));
    run.app.on('dialog', () => {}); // the program answers its page's dialogs itself
    const seen = await within('the observer', run.app.evaluate(() => window.__uiHostBench.when('id')));
    run.startToId = seen.at - t0;
    const page = await run.app.evaluate(() => window.__uiHostBench.page());
    run.toNavigation = page.navigation - t0;
    run.toDom = seen.dom - t0;
    run.toFirstPaint = page.firstPaint - t0;
    await until(`${kind}: the host registered`, async () => /registered/i.test(logOf(kind).slice(mark)), 120_000);
    return run;
  } catch (e) {
    await stop(run);
    throw e;
  }
}

async function stop(run) {
  await run.cdp?.close().catch(() => {});
  run.child.proc.kill('SIGTERM');
  const t = setTimeout(() => run.child.proc.kill('SIGKILL'), 20_000);
  await run.child.exited;
  clearTimeout(t);
  // The profile's lock goes with the browser; the next start waits for it.
  const lock = path.join(homes[run.kind], '.quorvane', 'webview', 'SingletonLock');
  await until('the browser profile unlocked', () => !existsSync(lock), 30_000).catch(() => {});
}

/** A scripted viewer asking by "prompt": the ms from its ConnectToHost to the name on screen. */
async function incoming(run, name) {
  const ui = run.kind === 'ui';
  await run.app.evaluate(([n, selector]) => window.__uiHostBench.arm('incoming', selector, [n]), [name, ui ? '.card.incoming' : '#incoming']);
  const ws = new WebSocket(signalUrl);
  const got = [];
  ws.on('message', (d) => got.push(JSON.parse(d.toString('utf8'))));
  await within('the viewer\'s socket', new Promise((ok, fail) => { ws.on('open', ok); ws.on('error', fail); }));
  try {
    const t0 = now();
    ws.send(JSON.stringify({ type: 'ConnectToHost', payload: { target_id: deviceId, pin: '', auth_kind: 'prompt', caller_name: name } }));
    const seen = await within(`${run.kind}: "${name}" on screen (the viewer got ${JSON.stringify(got)})`,
      run.app.evaluate(() => window.__uiHostBench.when('incoming')), 60_000);
    const arrived = await run.app.evaluate((n) => window.__uiHostBench.arrival(n), name);
    if (ui) await run.app.locator('.card.incoming footer button:not(.primary)').click();
    else await run.app.evaluate(() => window.__uiHostAnchor.decline());
    await until(`${run.kind}: the refusal`, () => got.some((m) => m.type === 'ConnectionResponse'), 60_000);
    if (ui) await until('the dialog gone', async () => (await run.app.locator('.card.incoming').count()) === 0, 30_000);
    return { ms: seen.at - t0, toEvent: arrived - t0, toDom: seen.dom - t0 };
  } finally {
    ws.terminate();
  }
}

/** Languages chosen in turn on the settings screen: the ms from the choice to the screen drawn. */
async function languages(run) {
  const language = () => run.app.evaluate(() => localStorage.getItem('remote_app_language_v1') || 'tr');
  let current = await language();
  await run.app.locator('.sidebar button', { hasText: lookupOr(current, 'nav.settings', '?') }).click();
  await run.app.locator('.settings select').waitFor({ timeout: 30_000 });
  // Two others, then back to the language the round started with, so every round starts alike.
  const order = [...['en', 'de', 'es'].filter((l) => l !== current).slice(0, 2), current];
  const out = [];
  for (const next of order) {
    const title = lookupOr(next, 'settings.title', '?');
    if (title === lookupOr(current, 'settings.title', '?')) throw new Error(`${next} and ${current} share the settings title`);
    await run.app.evaluate(([t]) => window.__uiHostBench.arm('language', '.settings h1', [t], ['input', 'change']), [title]);
    await run.app.locator('.settings select').selectOption(next);
    const seen = await within(`the settings screen in ${next}`, run.app.evaluate(() => window.__uiHostBench.when('language')), 30_000);
    out.push(seen.at - seen.start);
    current = next;
  }
  return out;
}

const fresh = () => ({ start: [], navigation: [], firstPaint: [], startDom: [], incoming: [], toEvent: [], incomingDom: [] });
const results = { ui: fresh(), placeholder: fresh() };
const languageMs = [];
const idle = {};
let exitCode = 0;
try {
  for (const kind of ['ui', 'placeholder']) await stop(await start(kind)); // warm both profiles
  for (let r = 0; r < rounds; r++) {
    for (const kind of ['ui', 'placeholder']) {
      const run = await start(kind);
      try {
        const res = results[kind];
        res.start.push(run.startToId);
        res.navigation.push(run.toNavigation);
        res.firstPaint.push(run.toFirstPaint);
        res.startDom.push(run.toDom);
        const asked = [];
        for (let i = 0; i < requests; i++) {
          const a = await incoming(run, `Bench Caller ${r}-${i}`);
          asked.push(a.ms);
          res.incoming.push(a.ms);
          res.toEvent.push(a.toEvent);
          res.incomingDom.push(a.toDom);
        }
        const clicks = kind === 'ui' ? await languages(run) : [];
        languageMs.push(...clicks);
        console.log(`round ${r} ${kind}: start to ID ${run.startToId.toFixed(0)} ms, requests ${asked.map((v) => v.toFixed(1)).join(' ')} ms` +
          (clicks.length ? `, languages ${clicks.map((v) => v.toFixed(1)).join(' ')} ms` : ''));
      } finally {
        await stop(run);
      }
    }
  }
  // Idle: the page as it starts, nothing attached, after a settling pause.
  for (const kind of ['ui', 'placeholder']) {
    const run = await start(kind);
    try {
      await run.cdp.close();
      run.cdp = null;
      await pause(5_000);
      const a = cpuOf(run.child.proc.pid);
      const t0 = now();
      await pause(idleSeconds * 1000);
      const s = spent(a, cpuOf(run.child.proc.pid));
      const seconds = (now() - t0) / 1000;
      idle[kind] = { native: s.native / seconds / 10, browser: s.browser / seconds / 10 };
      console.log(`idle ${kind}: ${(idle[kind].native + idle[kind].browser).toFixed(2)} % of one core over ${seconds.toFixed(0)} s`);
    } finally {
      await stop(run);
    }
  }
} catch (e) {
  console.log(`the bench stopped: ${e.stack ?? e}`);
  exitCode = 1;
} finally {
  await children.stopAll();
  rmSync(work, { recursive: true, force: true, maxRetries: 5 });
}
if (exitCode) process.exit(exitCode);

const med = (l) => pct(l, 0.5);
const row = (name, l) => console.log(`${name.padEnd(46)} ${[0.5, 0.1, 0.9].map((q) => pct(l, q).toFixed(1).padStart(8)).join(' ')}`);
console.log(`\nhost-side screens: ${rounds} alternating rounds, warm profiles, ${requests} requests a round, Xvfb with openbox`);
console.log(`${''.padEnd(46)} ${['median', 'p10', 'p90'].map((h) => h.padStart(8)).join(' ')}`);
row('exec to ID and PIN on screen: this UI, ms', results.ui.start);
row('exec to ID and PIN on screen: placeholder, ms', results.placeholder.start);
row('ConnectToHost to the name: dialog, ms', results.ui.incoming);
row('ConnectToHost to the name: bare page, ms', results.placeholder.incoming);
row('language chosen to settings drawn, ms', languageMs);
// Where the time goes (medians): the common part before the page, and the page's own.
const split = (label, kind) => {
  const r = results[kind];
  const less = (a, b) => med(a.map((v, i) => v - b[i]));
  console.log(`${label.padEnd(12)} start: exec to navigation ${med(r.navigation).toFixed(0)}, navigation to first paint ` +
    `${less(r.firstPaint, r.navigation).toFixed(0)}, to the ID in the DOM ${less(r.startDom, r.navigation).toFixed(0)}, ` +
    `DOM to drawn ${less(r.start, r.startDom).toFixed(1)} ms`);
  console.log(`${''.padEnd(12)} request: to its event in the page ${med(r.toEvent).toFixed(1)}, event to the name in the DOM ` +
    `${less(r.incomingDom, r.toEvent).toFixed(1)}, DOM to drawn ${less(r.incoming, r.incomingDom).toFixed(1)} ms`);
};
console.log('\nwhere the time goes (medians)');
split('this UI', 'ui');
split('placeholder', 'placeholder');
console.log(`\nidle CPU over ${idleSeconds} s, % of one core      program  browser    total`);
for (const [kind, label] of [['ui', 'this UI'], ['placeholder', 'placeholder']]) {
  const c = idle[kind];
  console.log(`${label.padEnd(46)} ${c.native.toFixed(2).padStart(8)} ${c.browser.toFixed(2).padStart(8)} ${(c.native + c.browser).toFixed(2).padStart(8)}`);
}
goal('start-to-id', med(results.ui.start), med(results.placeholder.start), 'ms', '<=', 1.05);
goal('incoming-to-dialog', med(results.ui.incoming), med(results.placeholder.incoming), 'ms', '<=', 1.2);
process.exit(0);
