// What the main window's program tests share: the host's desk with a real signaling server
// behind the web-service stand-in, browser profiles of the built interface served by the
// stand-in, and the steps of a connection as a person takes them in a main window (the browser's
// or a program's) against the program as the host.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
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
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  await context.grantPermissions(['camera', 'microphone'], { origin: service.url });
  context.setDefaultTimeout(90_000);
  const page = await context.newPage();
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
