// What the main window's program tests share: the host's desk with a real signaling server
// behind the web-service stand-in, browser profiles of the built interface served by the
// stand-in, and the steps of a connection as a person takes them in a main window (the browser's
// or a program's) against the program as the host.
import { execFileSync } from 'node:child_process';
import { createHmac, hkdfSync, scryptSync } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { launchPersistent } from '../chromium/chromium.mjs';
import { hostProgram, startXvfb } from './program_common.mjs';
import { Child, Desk, decodePng } from '../viewer/hostdesk.mjs';
import { startWebService } from '../web-service/server.mjs';

// WebGL on the software rasteriser of a headless browser without a GPU falls behind on a loaded
// machine until the page draws no frame for a minute; the renderers have tests of their own.
export const render = process.env.TQ_RENDER ?? '2d';

/**
 * The host's display with the pattern, the real signaling server on port 3000 and the stand-in
 * in front of it (`serviceOptions` added); `hostProgram(desk, extra)` makes a program on it that
 * reaches the stand-in.
 */
export async function serviceDesk({ signalProgram, pattern, dist, run, serviceOptions = {} }) {
  const desk = new Desk({ pattern });
  await startXvfb(desk);
  desk.pattern = new Child('pattern', [pattern], desk.env());
  await desk.pattern.waitLine(/^ready/);
  const signal = new Child('signal', [signalProgram], desk.env(), { stdin: false });
  await signal.waitLine(/^Signaling server on/);
  const service = await startWebService({
    port: 0, appDir: dist, signalTarget: '127.0.0.1:3000', appOrigins: ['https://app.quorvane.invalid'], ...serviceOptions,
  });
  const signalUrl = service.url.replace('http:', 'ws:') + '/ws';
  // The stand-in is on loopback, which the program's page origin may not reach under Chromium's
  // local network checks; the maker's service is never on loopback.
  const env = { QUORVANE_WEBVIEW_SWITCHES: '--disable-features=LocalNetworkAccessChecks' };
  const program = (p, d, extra = {}) => hostProgram({ program: p, dist, desk: d, run, signalUrl, env: { ...env, ...extra } });
  return { desk, signal, service, signalUrl, program };
}

/** A fresh browser profile on the stand-in's "/app/", in English, its viewer drawing in 2D. */
export async function browserProfile(browser, service, signalUrl) {
  return openApp(await browser.newContext({ viewport: { width: 1100, height: 720 } }), service, signalUrl);
}

/**
 * The same in a browser of its own whose profile is kept in `dir` (so that what the page stores
 * reaches files); `page.context().close()` ends that browser.
 */
export async function persistentProfile(dir, service, signalUrl) {
  return openApp(await launchPersistent(dir, { webrtc: true }), service, signalUrl, { width: 1100, height: 720 });
}

async function openApp(context, service, signalUrl, viewport = null) {
  await context.grantPermissions(['camera', 'microphone'], { origin: service.url });
  context.setDefaultTimeout(90_000);
  const page = context.pages()[0] ?? await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(m.text()));
  await page.goto(`${service.url}/app/`);
  await page.evaluate(({ url, r }) => {
    localStorage.setItem('remote_signal_url', url);
    localStorage.setItem('remote_app_language_v1', 'en');
    localStorage.setItem('quorvane_render', r);
  }, { url: signalUrl, r: render });
  await page.reload();
  await page.getByTestId('home-id').waitFor();
  return page;
}

/**
 * An account's key material as the interface derives it from the e-mail and password: the master
 * key (what older versions stored as `vaultKey`), the auth key text, the vault and access keys,
 * and `accessSecret(digits)`, a computer's account access secret as bytes.
 */
export function accountKeyBytes(email, password) {
  const normal = email.trim().toLowerCase();
  const master = scryptSync(Buffer.from(password), Buffer.from(`quorvane-vault:${normal}`), 32, { N: 1 << 15, r: 8, p: 1, maxmem: 64 << 20 });
  const expand = (label) => Buffer.from(hkdfSync('sha256', master, Buffer.alloc(0), Buffer.from(label), 32));
  const access = expand('quorvane-account-access-key-v1');
  return {
    master, vault: expand('quorvane-vault-v2'), access, authKey: expand('quorvane-auth-v1').toString('base64url'),
    accessSecret: (digits) => createHmac('sha256', access).update(`quorvane-account-access-v1:${digits}`).digest(),
  };
}

/**
 * The forms a secret could take in a file: a text in UTF-8 and in UTF-16 (as Chromium keeps
 * strings with characters beyond Latin-1); bytes as they are, and as Base64 (padded and not),
 * base64url and hexadecimal in either case, each of those texts also in UTF-16.
 */
function secretForms(value) {
  if (typeof value === 'string') return [['text', Buffer.from(value)], ['UTF-16 text', Buffer.from(value, 'utf16le')]];
  const bytes = Buffer.from(value);
  const texts = [['Base64', bytes.toString('base64')], ['unpadded Base64', bytes.toString('base64').replace(/=+$/, '')],
    ['base64url', bytes.toString('base64url')], ['hex', bytes.toString('hex')], ['HEX', bytes.toString('hex').toUpperCase()]];
  return [['bytes', bytes], ...texts.flatMap(([n, t]) => [[n, Buffer.from(t)], [`UTF-16 ${n}`, Buffer.from(t, 'utf16le')]])];
}

/**
 * Every regular file under each folder of `dirs`, searched for each of `secrets` (name → text or
 * bytes) in each of its forms: `{ files, hits, stored }`, a hit as { secret, form, file }.
 * `storedKeys` names the keys the interface keeps as non-extractable CryptoKeys in IndexedDB,
 * whose raw bytes Chromium writes into its IndexedDB files: those hits, and only those, go to
 * `stored` instead of `hits`.
 */
export function secretsInFiles(dirs, secrets, { storedKeys = [] } = {}) {
  const files = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) files.push(p);
    }
  };
  for (const d of dirs) walk(d);
  const needles = Object.entries(secrets).filter(([, v]) => v && v.length)
    .flatMap(([secret, v]) => secretForms(v).map(([form, bytes]) => ({ secret, form, bytes })));
  const hits = [];
  const stored = [];
  for (const file of files) {
    let data;
    try { data = readFileSync(file); } catch { continue; }
    for (const n of needles) {
      if (!data.includes(n.bytes)) continue;
      const kept = storedKeys.includes(n.secret) && n.form === 'bytes' && file.split(path.sep).includes('IndexedDB');
      (kept ? stored : hits).push({ secret: n.secret, form: n.form, file });
    }
  }
  return { files, hits, stored };
}

export const grouped = (digits) => digits.replace(/(\d{3})(?=\d)/g, '$1 ');

// The quadrants' middles of the pattern, away from its marker and edges, as fractions.
const probes = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];

/**
 * What a page's viewer screen shows at the probes: a shot of its picture area, the host's screen
 * fitted into it whole; null while there is none.
 */
async function shownPicture(page, width, height) {
  const box = await page.locator('.session-picture').boundingBox({ timeout: 5000 }).catch(() => null);
  if (!box) return null;
  const shot = decodePng(await page.screenshot({ clip: box, timeout: 30_000 }));
  const scale = Math.min(shot.width / width, shot.height / height);
  const x0 = (shot.width - width * scale) / 2;
  const y0 = (shot.height - height * scale) / 2;
  return probes.map(([fx, fy]) => shot.at(Math.floor(x0 + fx * width * scale), Math.floor(y0 + fy * height * scale)).slice(0, 3));
}

/**
 * The steps of connections from main windows to the program `host` runs as `hostRun()`: phases,
 * the host's answers and log, the book's cards, the save dialog and the picture.
 */
export function connections({ run, desk, host, hostRun }) {
  const { deadline, eventually } = run;
  const phase = (page) => page.locator('.session-screen').getAttribute('data-phase', { timeout: 1000 }).catch(() => null);
  const incoming = () => hostRun().app.locator('.card.incoming');
  const requests = () => host.log().split('\n').filter((l) => /Incoming desktop request/.test(l));
  const c = {
    phase,
    incoming,
    requests,
    /** The viewer screen's phase once it settles, answering the host's dialog when `accept`. */
    settled: (what, page, { accept = false } = {}) => deadline(what, 180_000, async () => {
      if (accept && (await incoming().count()) === 1) await incoming().locator('footer button.primary').click({ timeout: 5000 }).catch(() => {});
      const p = await phase(page);
      return p === 'connected' || p === 'failed' || p === 'ended' ? p : null;
    }),
    /** The host's log line of the request after the first `before`. */
    lastRequest: async (before) => {
      await deadline('the host logging the request', 120_000, async () => requests().length > before);
      return requests().at(-1);
    },
    /** Ends the connection from the viewer screen once the host's greeting has come. */
    disconnect: async (page) => {
      await deadline('the host\'s greeting', 120_000, async () =>
        page.evaluate(() => JSON.parse(localStorage.getItem('remote_history_v2') ?? '[]')[0]?.os === 'linux'));
      await page.locator('.session-end').first().click();
      await deadline('the viewer screen closing', 90_000, async () => (await page.locator('.session-screen').count()) === 0);
      await deadline('the host session gone', 120_000, async () => (await hostRun().app.locator('aside.session-bar').count()) === 0);
    },
    /** The address book's card of `name`, its hover action "Connect" pressed. */
    connectCard: async (page, name) => {
      await page.locator('.sidebar li button').nth(1).click();
      const card = page.getByTestId('book-card').filter({ hasText: name });
      await card.hover();
      await card.locator('.hover-actions button').click();
    },
    /** The viewer screen's save button, then the save dialog with `code` as the unattended password. */
    saveWith: async (page, code) => {
      await page.locator('button[title="Save to address book"]').click();
      const field = 'input[placeholder="Uzak cihazın unattended şifresi..."]';
      const dialog = page.locator('form[role=dialog]').filter({ has: page.locator(field) });
      await dialog.locator('input[type=checkbox]').first().uncheck();
      await dialog.locator(field).fill(code);
      // "Rehbere Eklendi!" shows for 600 ms before the dialog closes: an observer sees it.
      await page.evaluate(() => {
        window.savedNote = false;
        const watch = new MutationObserver(() => {
          if (document.querySelector('form[role=dialog] [role=status]')?.textContent === 'Rehbere Eklendi!') window.savedNote = true;
        });
        watch.observe(document.body, { childList: true, subtree: true, characterData: true });
      });
      await dialog.locator('button[type=submit]').click();
      await deadline('the save dialog closing', 90_000, async () => (await dialog.count()) === 0);
      await deadline('"Rehbere Eklendi!" and the bar\'s saved mark', 30_000, async () =>
        (await page.evaluate(() => window.savedNote)) && (await page.locator('button[title="Saved in address book (edit)"]').count()) === 1);
    },
    /** The host's screen as its Xvfb holds it, against the page's picture (H.264, so within 40). */
    pictureMatches: async (name, page) => {
      const file = path.join(desk.dir, 'grab.png');
      execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-video_size', '1280x720', '-i', desk.display, '-frames:v', '1', '-y', file]);
      const screen = decodePng(readFileSync(file));
      const want = probes.map(([fx, fy]) => screen.at(Math.floor(fx * screen.width), Math.floor(fy * screen.height)).slice(0, 3));
      let got = null;
      await eventually(name, 90_000, async () => {
        got = await shownPicture(page, screen.width, screen.height).catch((e) => String(e));
        return Array.isArray(got) && got.every((p, i) => p.every((v, k) => Math.abs(v - want[i][k]) <= 40));
      }, async () => ({ want, got }));
    },
  };
  return c;
}
