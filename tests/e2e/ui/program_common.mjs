// What the program's end-to-end tests share: Playwright from the interface's packages, checks
// and step deadlines, the browser viewer's page, a free port and the host's display.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Child, Desk, SIGNAL_URL } from '../viewer/hostdesk.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '../../../desktop/ui');
const uiRequire = createRequire(path.join(ui, 'package.json'));
export const { chromium } = uiRequire('playwright-core');

/**
 * Checks that print PASS or FAIL with the seconds since the start, and deadlines by step: a step
 * that does not finish fails the run by its name after `limitMs` (well before CTest's timeout),
 * also when a page call inside it never returns. `run.stopAll` is what that failure kills first.
 */
export function steps(limitMs) {
  const started = Date.now();
  const seconds = () => ((Date.now() - started) / 1000).toFixed(1);
  const run = { failures: [], step: 'the start', stopAll: () => {} };
  run.check = (name, ok, detail) => {
    console.log(`${ok ? 'PASS' : 'FAIL'} [${seconds()} s] ${name}${ok ? '' : `: ${JSON.stringify(detail)}`}`);
    if (!ok) run.failures.push(name);
    return ok;
  };
  setTimeout(() => {
    console.log(`FAIL [${seconds()} s] stuck at ${run.step}`);
    run.stopAll();
    process.exit(1);
  }, limitMs).unref();
  run.deadline = async (what, ms, fn) => {
    run.step = what;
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
  /** A check whose condition is awaited: a miss is a failure, not the end of the run. */
  run.eventually = (name, ms, fn, detail = () => null) =>
    run.deadline(name, ms, fn).then(() => run.check(name, true),
      async (e) => run.check(name, false, { error: String(e), detail: await detail() }));
  return run;
}

/** The browser viewer's test page (tests/e2e/viewer/real_host_page.tsx) as one script. */
export async function viewerBundle() {
  const esbuild = uiRequire('esbuild');
  const bundle = await esbuild.build({
    entryPoints: [path.join(here, '../viewer/real_host_page.tsx')], bundle: true, write: false, format: 'iife',
    target: 'es2022', nodePaths: [path.join(ui, 'node_modules')], logLevel: 'error', jsx: 'automatic',
    loader: { '.css': 'text' }, define: { 'import.meta.env': '{}', 'process.env.NODE_ENV': '"production"' },
  });
  return bundle.outputFiles[0].text;
}

/** The same page as one HTML document with the script inline. */
export async function viewerPage(title) {
  const script = await viewerBundle();
  return `<!doctype html><meta charset="utf-8"><title>${title}</title><body><div id="app"></div><script>${script.replace(/<\/script/g, '<\\/script')}</script>`;
}

/**
 * The interface's text catalogue in node: `lookupOr(language, key, fallback)` as the screens
 * use it, for the texts a program's page shows.
 */
export async function catalogue() {
  const esbuild = uiRequire('esbuild');
  const bundle = await esbuild.build({
    entryPoints: [path.join(ui, 'src/i18n/catalogue.ts')], bundle: true, write: false, format: 'esm',
    platform: 'node', target: 'node20', logLevel: 'error',
  });
  return import(`data:text/javascript;base64,${Buffer.from(bundle.outputFiles[0].text).toString('base64')}`);
}

export const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

/** Starts Xvfb for `desk` (tests/e2e/viewer/hostdesk.mjs) and sets its display. */
export async function startXvfb(desk) {
  desk.xvfb = spawn('Xvfb', ['-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset', '-displayfd', '3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  desk.display = await new Promise((resolve) => {
    let t = '';
    desk.xvfb.stdio[3].on('data', (b) => { t += b; if (t.includes('\n')) resolve(`:${t.trim()}`); });
  });
  return desk.xvfb;
}

/**
 * The host's side of a program test: a desk with its display and the pattern window on it, and
 * `hostProgram` on that desk (`env` for its process): `{ desk, xvfb, host }`.
 */
export async function hostOnDisplay({ program, pattern, dist, run, env = {} }) {
  const desk = new Desk({ pattern });
  const xvfb = await startXvfb(desk);
  desk.pattern = new Child('pattern', [pattern], desk.env());
  await desk.pattern.waitLine(/^ready/);
  return { desk, xvfb, host: hostProgram({ program, dist, desk, run, env }) };
}

/** A second program, the viewer, with a HOME and a display of its own: `{ viewerDesk, viewerXvfb, viewer }`. */
export async function viewerProgram({ program, pattern, dist, run, env = {} }) {
  const viewerDesk = new Desk({ pattern }, { deviceId: '987654321', pin: 'mn4p7q' });
  const viewerXvfb = await startXvfb(viewerDesk);
  return { viewerDesk, viewerXvfb, viewer: hostProgram({ program, dist, desk: viewerDesk, run, env }) };
}

/**
 * The viewer's quick connect on `page` by `desk`'s ID and PIN, admitted in the host's dialog on
 * `app` once `choose(card)` has set its rights: the session screen's phase it settles in
 * ("connected", "failed" or "ended"), or null after `ms`.
 */
export async function quickConnect(run, page, app, desk, choose = async () => {}, ms = 180_000) {
  await page.locator('.sidebar li button').nth(2).click();
  await page.getByPlaceholder('492 819 023').fill(desk.deviceId);
  await page.getByPlaceholder('Security PIN / Unattended Password (Optional)').fill(desk.pin);
  await page.locator('.quick-connect button[type=submit]').click();
  const card = app.locator('.card.incoming');
  await card.waitFor({ timeout: ms });
  await choose(card);
  await card.locator('footer button.primary').click();
  const phase = () => page.locator('.session-screen').getAttribute('data-phase', { timeout: 1000 }).catch(() => null);
  return run.deadline('the admission', ms, async () => {
    const p = await phase();
    return p === 'connected' || p === 'failed' || p === 'ended' ? p : null;
  });
}

/**
 * A test's two programs, the host (`hostOnDisplay`) and the viewer (`viewerProgram`): `start`
 * runs both and gives their pages `{ app, page }`, `failed` records a failure with both sides'
 * tails, `stop` ends both runs and their desks; `run.stopAll` kills whatever runs.
 */
export function programPair(run, { desk, xvfb, host }, { viewerDesk, viewerXvfb, viewer }) {
  let hostRun;
  let viewerRun;
  run.stopAll = () => {
    for (const r of [hostRun, viewerRun]) r?.child.proc.kill('SIGKILL');
    desk.pattern?.proc.kill('SIGKILL');
    xvfb.kill('SIGKILL');
    viewerXvfb.kill('SIGKILL');
  };
  return {
    async start() {
      hostRun = await host.start('the host');
      viewerRun = await viewer.start('the viewer program');
      // A sanitizer build on a loaded machine can take a while to draw a screen.
      for (const p of [hostRun.app, viewerRun.app]) p.setDefaultTimeout(90_000);
      return { app: hostRun.app, page: viewerRun.app };
    },
    failed(failures, err) {
      host.failed(failures, err, hostRun);
      console.log('viewer quorvane.log tail:', viewer.log().slice(-3000));
      if (viewerRun) console.log('viewer stderr tail:', viewerRun.child.stderr.slice(-2000));
    },
    async stop() {
      if (viewerRun) await viewer.stop(viewerRun);
      if (hostRun) await host.stop(hostRun);
      await desk.stop();
      await viewerDesk.stop();
    },
  };
}

/**
 * The program `quorvane` as the host on `desk`'s display (startXvfb), with the built interface
 * from `dist`, `desk`'s ID and PIN in its identity.json and its HOME in `desk.dir`; `run` is the
 * test's step record (`steps`); `signalUrl` and `env` (extra variables) change its run. `start`
 * runs it once, its page attached through the DevTools
 * port, and waits until it has registered; `stop` ends that run. Its page's console lines
 * gather in `consoleLines`.
 */
export function hostProgram({ program, dist, desk, run, shown = false, signalUrl = SIGNAL_URL, env = {} }) {
  const home = desk.dir;
  const data = path.join(home, '.quorvane');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'identity.json'),
    JSON.stringify({ device_id: desk.deviceId, pin: desk.pin, device_key: '00112233445566778899aabbccddeeff' }));
  const logFile = path.join(data, 'logs', 'quorvane.log');
  const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  const consoleLines = [];

  async function start(label) {
    const devtools = await freePort();
    const childEnv = desk.env({
      XDG_RUNTIME_DIR: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
      ...(shown ? {} : { QUORVANE_WEBVIEW_HEADLESS: '1' }),
      QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_SIGNAL_URL: signalUrl, QUORVANE_UI_FOLDER: dist, ...env,
    });
    const mark = log().length;
    const child = new Child('quorvane', [program], childEnv, { stdin: false });
    // `env` is the run's environment, for a second start that hands over to this one.
    const started = { child, env: childEnv, devtools, cdp: null, app: null };
    await attach(started, label, mark);
    return started;
  }

  /**
   * Attaches to the page of `started` once more, after the program started itself again in
   * place (an update's restart), and waits until it has registered after the log's `mark`.
   */
  async function attach(started, label, mark = log().length) {
    // A sanitizer build on a loaded machine can take minutes to start its web view.
    started.cdp = await run.deadline(`the DevTools port (${label})`, 240_000, () => chromium.connectOverCDP(`http://127.0.0.1:${started.devtools}`).catch(() => null));
    started.app = await run.deadline(`the program page (${label})`, 120_000, async () =>
      started.cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('https://app.quorvane.invalid/')));
    started.app.on('console', (m) => consoleLines.push(m.text()));
    await run.deadline(`the host registered (${label})`, 120_000, async () => /registered/i.test(log().slice(mark)) && log().includes(desk.deviceId));
  }

  async function stop(started) {
    run.step = 'the program stopping';
    await started.cdp?.close().catch(() => {});
    started.child.proc.kill('SIGTERM');
    const t = setTimeout(() => started.child.proc.kill('SIGKILL'), 20_000);
    await started.child.exited;
    clearTimeout(t);
    // The profile's lock goes with the browser; a second start waits for it.
    await run.deadline('the browser profile unlocked', 30_000, async () => {
      try { readdirSync(path.join(data, 'webview')).includes('SingletonLock') && statSync(path.join(data, 'webview', 'SingletonLock')); return false; } catch { return true; }
    }).catch(() => {});
  }

  // A run that failed: its error in `failures`, with the tail of the log and of this run's
  // standard error.
  function failed(failures, err, started) {
    failures.push(String(err));
    console.log(`FAIL ${err.stack ?? err}`);
    console.log('quorvane.log tail:', log().slice(-3000));
    if (started) console.log('quorvane stderr tail:', started.child.stderr.slice(-2000));
  }

  return { data, log, consoleLines, start, attach, stop, failed };
}

// XLowerWindow through libX11 (xdotool here has no "windowlower"); Debian's python3.
const lowerScript = 'import ctypes, sys\n' +
  'x = ctypes.CDLL("libX11.so.6"); x.XOpenDisplay.restype = ctypes.c_void_p\n' +
  'd = ctypes.c_void_p(x.XOpenDisplay(None)); x.XLowerWindow(d, ctypes.c_ulong(int(sys.argv[1]))); x.XSync(d, 0)\n';

/**
 * Real X input on the program's shown window of `desk`, under a window manager: `windowId()`
 * (the program's visible window, empty while none), `press(app, target)` (a click on an
 * element or a point of its page) and `x(tool, args)`. The pattern window covers the screen
 * and no window manager restacks it: the window under the pointer when this is made counts as
 * that pattern, and is put below the program's window before each click.
 */
export function xInput(desk) {
  const x = (tool, args) => execFileSync(tool, args, { env: desk.env() }).toString();
  const patternWindow = /WINDOW=(\d+)/.exec(x('xdotool', ['getmouselocation', '--shell']))?.[1];
  // Empty while no such window is mapped (xdotool then exits with 1).
  const windowId = () => {
    try { return x('xdotool', ['search', '--onlyvisible', '--name', 'Quorvane']).trim().split('\n')[0]; } catch { return ''; }
  };
  /** A point of the page (CSS pixels from its top left) in the window's own coordinates. */
  const inWindow = async (app, [px, py]) => {
    // The browser's own strip above the page is what outer and inner heights differ by.
    const top = await app.evaluate(() => window.outerHeight - window.innerHeight);
    return [Math.round(px), Math.round(top + py)];
  };
  /** The middle of an element, or a point of the page, in the window's own coordinates. */
  const point = async (app, target) => {
    if (Array.isArray(target)) return inWindow(app, target);
    // A box can be missing for a moment while the page lays out again (a window resize).
    const end = Date.now() + 30_000;
    let box = null;
    while (!box) {
      await target.waitFor({ timeout: Math.max(1, end - Date.now()) });
      box = await target.boundingBox();
      if (!box && Date.now() > end) throw new Error(`no box for ${target}`);
      if (!box) await new Promise((r) => setTimeout(r, 200));
    }
    return inWindow(app, [box.x + box.width / 2, box.y + box.height / 2]);
  };
  /** A click (or `clicks` in a row) on an element or a point of the page. */
  const press = async (app, target, clicks = 1) => {
    const [px, py] = await point(app, target);
    if (patternWindow) x('/usr/bin/python3', ['-c', lowerScript, patternWindow]);
    x('xdotool', ['mousemove', '--window', windowId(), String(px), String(py), 'click', '--repeat', String(clicks), '--delay', '80', '1']);
  };
  return { x, windowId, point, press };
}
