// The program's own window as the host: `quorvane` with its built interface, its embedded
// signaling server and host service on Xvfb (headless, or shown under openbox with "--shown");
// browser viewers ask by prompt and by the unattended password, the person at the host answers
// in the program's page, changes rights on the bar, ends sessions from the bar and the lock
// overlay, and changes settings that must survive a restart. No secret may reach a log, the
// page's console or the browser profile. Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_host_e2e.mjs <quorvane> <pattern_window> <built interface folder> [--shown]
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser } from '../chromium/chromium.mjs';
import { hostProgram, startXvfb, steps, viewerPage, xInput } from './program_common.mjs';
import { Child, Desk, SIGNAL_URL } from '../viewer/hostdesk.mjs';

const [program, pattern, dist, mode] = process.argv.slice(2);
const shown = mode === '--shown';
const checks = steps(540_000);
const { check, failures, deadline, eventually } = checks;
const html = await viewerPage('viewer');

// The host's display with the pattern (and a window manager for the shown window).
const desk = new Desk({ pattern });
const xvfb = await startXvfb(desk);
desk.pattern = new Child('pattern', [pattern], desk.env());
await desk.pattern.waitLine(/^ready/);
const wm = shown ? spawn('openbox', [], { env: desk.env(), stdio: 'ignore' }) : null;
const input = shown ? xInput(desk) : null;

// The shown window runs as a person starts it, on the interface built into the program rather
// than the development folder.
const host = hostProgram({ program, dist, desk, run: checks, shown, env: shown ? { QUORVANE_UI_FOLDER: '' } : {} });
const home = desk.dir;
const { data, log, consoleLines } = host;
const unattendedPassword = 'Quiet-Harbor-42';
const autostartEntry = path.join(home, 'config', 'autostart');
const startProgram = host.start;
const stopProgram = host.stop;

/** A click as the person at the host gives it: real X input on the shown window, else the page's. */
const press = (app, locator) => (shown ? input.press(app, locator) : locator.click());

const pages = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(html);
});
await new Promise((resolve) => pages.listen(8080, '127.0.0.1', resolve));
const origin = 'http://localhost:8080';

let run;
let viewerBrowser;
checks.stopAll = () => { run?.child.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); wm?.kill('SIGKILL'); xvfb.kill('SIGKILL'); };
try {
  run = await startProgram('first start');
  let app = run.app;
  const digits = async (sel) => (await app.locator(sel).textContent()).replace(/\D/g, '');
  await eventually('program host: the ID and PIN of identity.json show', 30_000, async () =>
    (await digits('[data-testid=home-id]')) === desk.deviceId && (await app.locator('[data-testid=home-pin]').textContent()).trim() === desk.pin);

  viewerBrowser = await launchBrowser({ webrtc: true });
  const viewerPage = async () => {
    const context = await viewerBrowser.newContext({ viewport: { width: 1280, height: 720 } });
    await context.grantPermissions(['camera', 'microphone'], { origin });
    const page = await context.newPage();
    await page.goto(`${origin}/`);
    return page;
  };
  const viewer = await viewerPage();
  const vstate = (page = viewer) => page.evaluate(() => window.viewer.state());
  const open = (page, options) => page.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: desk.deviceId, ...options });
  const settled = (what, page = viewer) => deadline(what, 120_000, async () => {
    const v = await vstate(page);
    return v && ((v.phase === 'connected' && v.platform === 'linux') || v.phase === 'failed' || v.phase === 'ended') ? v : null;
  });
  const ended = (what, page = viewer) => deadline(what, 60_000, async () => {
    const v = await vstate(page);
    return v.phase === 'ended' || v.phase === 'failed' ? v : null;
  });
  const card = app.locator('.card.incoming');
  const bar = () => app.locator('aside.session-bar');
  const overlay = () => app.locator('.remote-lock');
  const accept = async (c = card) => press(app, c.locator('footer button.primary'));

  // The person at the host: the request names the viewer, control and files on, clipboard off.
  await open(viewer, { callerName: 'Viewer One' });
  await card.waitFor({ timeout: 120_000 });
  const cardText = await card.textContent();
  check('program host: the request shows name, kind and the viewer ID',
    cardText.includes('Viewer One') && /desktop • /.test(cardText) && /ID: \S+/.test(cardText), cardText);
  const rights = card.locator('.switches input[type=checkbox]');
  const want = [true, false, null, true, null]; // keyboard and mouse, clipboard, audio, files, system keys
  // On a loaded machine a switch can show its new state a moment after the click: each is read
  // until it shows what was chosen, within a deadline.
  for (let i = 0; i < want.length; i++) {
    if (want[i] === null) continue;
    if ((await rights.nth(i).isChecked()) !== want[i]) await rights.nth(i).click();
    await deadline(`switch ${i} shown as chosen`, 10_000, async () => (await rights.nth(i).isChecked()) === want[i]).catch(() => null);
  }
  const chosen = [];
  for (let i = 0; i < want.length; i++) chosen.push(await rights.nth(i).isChecked());
  await accept();
  const s = await settled('the viewer connected');
  if (!check('program host: accepted from the page with the chosen rights', s.phase === 'connected' && s.verifiedAtStart &&
    s.permissions.keyboard_mouse === true && s.permissions.clipboard === false && s.permissions.file_transfer === true &&
    chosen[0] && !chosen[1] && chosen[3], { s: [s.phase, s.status, s.permissions], chosen })) throw new Error('no session to go on with');
  const picture = await deadline('frames', 120_000, async () => { const v = await vstate(); return v.stats.fps > 0 ? v : null; }).catch((e) => e);
  check('program host: the picture flows', !(picture instanceof Error), String(picture));

  // While a proven desktop viewer is there: the bar, the home card's line and the lock overlay.
  await eventually('program host: the bar, the home line and the lock overlay name the viewer', 60_000, async () =>
    (await bar().count()) === 1 && (await overlay().count()) === 1 && (await overlay().textContent()).includes('Viewer One') &&
    (await app.locator('.home .active-line').textContent().catch(() => '')).includes('Viewer One'));

  // An end from this computer: the host logs it "Ended by host"; the viewer hears the host's
  // StopSession first ("The host ended the session") or its EndSession with that reason.
  let endsSeen = 0;
  const endsByHost = () => log().split('ending: Ended by host').length - 1;
  const byHost = async (v) => {
    const fresh = await deadline('the host\'s "Ended by host"', 20_000, async () => endsByHost() > endsSeen).catch(() => false);
    endsSeen = endsByHost();
    return fresh && v.phase === 'ended' && (v.status === 'The host ended the session' || v.status === 'Ended by host');
  };
  const barButton = (i) => bar().locator('button').nth(i); // keyboard and mouse, clipboard, files, end
  await barButton(1).click();
  await eventually('program host: clipboard turned on from the bar reaches the viewer', 30_000, async () =>
    (await vstate()).permissions.clipboard === true && (await barButton(1).getAttribute('aria-pressed')) === 'true');

  // The viewer presses a key every 200 ms: a right taken away goes, one given springs back.
  await viewer.evaluate(() => {
    const key = { key: 'Shift', code: 'ShiftLeft', modifiers: { shift: false, ctrl: false, alt: false, meta: false } };
    window.keys = setInterval(() => {
      window.viewer.input({ type: 'KeyDown', payload: key });
      window.viewer.input({ type: 'KeyUp', payload: key });
    }, 200);
  });
  await eventually('program host: the host sees the viewer pressing', 30_000, async () => (await app.evaluate(() =>
    window.__QUORVANE_NATIVE__.invoke('viewer_pressed_recently').catch(() => false))) === true);
  await barButton(2).click();
  await eventually('program host: files taken away while the viewer presses keys', 30_000, async () =>
    (await vstate()).permissions.file_transfer === false && (await barButton(2).getAttribute('aria-pressed')) === 'false');
  // A grant counts as the viewer's while its last press is under a second old; on a loaded
  // machine a press may arrive late, so a grant that went through is taken back and tried again.
  const pressedNow = () => app.evaluate(() => window.__QUORVANE_NATIVE__.invoke('viewer_pressed_recently').catch(() => false));
  let sprang = null;
  for (let attempt = 0; attempt < 5 && !sprang; attempt++) {
    await deadline('a fresh press before the grant', 30_000, pressedNow);
    await barButton(2).click();
    const outcome = await deadline('the grant settled', 30_000, async () => {
      if ((await app.locator('.decision-notice').count()) === 1 && (await barButton(2).getAttribute('aria-pressed')) === 'false') return 'sprang';
      return (await vstate()).permissions.file_transfer === true ? 'granted' : null;
    });
    if (outcome === 'sprang') sprang = (await vstate()).permissions;
    else await barButton(2).click();
  }
  check('program host: files given while the viewer presses keys spring back with the notice, the viewer never gets them',
    sprang !== null && sprang.file_transfer === false, sprang);
  await viewer.evaluate(() => clearInterval(window.keys));
  // Until the presses are a second old an answer would be refused as the viewer's.
  await deadline('the viewer\'s presses growing old', 30_000, async () => (await app.evaluate(() =>
    window.__QUORVANE_NATIVE__.invoke('viewer_pressed_recently').catch(() => true))) === false);

  // "End the session" on the lock overlay.
  await press(app, overlay().locator('button.danger'));
  const e1 = await ended('the end from the overlay');
  check('program host: the overlay\'s end ends the viewer\'s session "Ended by host"', await byHost(e1), [e1.phase, e1.status, endsByHost()]);
  await eventually('program host: bar and overlay go after the overlay\'s end', 60_000, async () => (await bar().count()) === 0 && (await overlay().count()) === 0);

  // The bar's "Bağlantıyı Kes".
  await open(viewer, { callerName: 'Viewer One' });
  await accept();
  await settled('the second session');
  await bar().waitFor({ timeout: 60_000 });
  check('program host: the bar ends with "Bağlantıyı Kes"', (await bar().locator('button.danger').textContent()).trim() === 'Bağlantıyı Kes', null);
  await bar().locator('button.danger').click();
  const e2 = await ended('the end from the bar');
  check('program host: the bar\'s end ends the viewer\'s session "Ended by host"', await byHost(e2), [e2.phase, e2.status, endsByHost()]);
  await eventually('program host: bar and overlay go after the bar\'s end', 60_000, async () => (await bar().count()) === 0 && (await overlay().count()) === 0);

  // The viewer's own end.
  await open(viewer, { callerName: 'Viewer One' });
  await accept();
  await settled('the third session');
  await overlay().waitFor({ timeout: 60_000 });
  await viewer.evaluate(() => window.viewer.disconnect());
  await eventually('program host: bar and overlay go when the viewer ends', 60_000, async () => (await bar().count()) === 0 && (await overlay().count()) === 0);

  // Two requests at once: one after the other, each rejected.
  const second = await viewerPage();
  await open(viewer, { callerName: 'First Asker' });
  await card.waitFor({ timeout: 120_000 });
  await open(second, { callerName: 'Second Asker' });
  await deadline('the second request pending', 60_000, async () =>
    app.evaluate(() => document.querySelectorAll('.card.incoming').length === 1).then(async (one) => one && (await vstate(second))?.phase === 'waiting-approval'));
  check('program host: the first request shows first', (await card.locator('h2').textContent()) === 'First Asker', await card.locator('h2').textContent());
  await press(app, card.locator('footer button:not(.primary)'));
  const r1 = await ended('the first rejection');
  check('program host: Reject gives "The host declined the connection"', r1.phase === 'failed' && r1.status === 'The host declined the connection', [r1.phase, r1.status]);
  await eventually('program host: the second request shows after the first', 30_000, async () =>
    (await card.locator('h2').textContent().catch(() => '')) === 'Second Asker');
  await press(app, card.locator('footer button:not(.primary)'));
  const r2 = await ended('the second rejection', second);
  check('program host: the second Reject too', r2.status === 'The host declined the connection', [r2.phase, r2.status]);
  await second.context().close();

  // Settings that must outlive a restart: English, silent updates off, start at login, and
  // unattended access with a password.
  await app.locator('.sidebar button', { hasText: 'Ayarlar' }).click();
  await app.locator('.settings select').selectOption('en');
  await eventually('program host: the page turns English', 10_000, async () => (await app.locator('.sidebar button', { hasText: 'Settings' }).count()) === 1);
  const silent = app.getByLabel('Silent Background Updates');
  const silentBefore = await silent.isChecked();
  await silent.click();
  const login = app.getByLabel('Start at Login');
  if (!(await login.isChecked())) await login.click();
  await eventually('program host: start at login writes the autostart entry', 10_000, async () =>
    existsSync(autostartEntry) && readdirSync(autostartEntry).some((f) => f.endsWith('.desktop')));
  await app.getByRole('tab', { name: 'Security' }).click();
  await app.locator('.card.unattended input[type=checkbox]').click();
  const fields = app.locator('.card.unattended input[type=password]');
  await fields.nth(0).fill(unattendedPassword);
  await fields.nth(1).fill(unattendedPassword);
  await app.locator('.card.unattended footer button.primary').click();
  await eventually('program host: the unattended password is saved', 30_000, async () =>
    (await app.locator('.card.unattended footer small').textContent()) === 'Saved!', async () => app.locator('.card.unattended').textContent());

  await stopProgram(run);
  run = await startProgram('after the restart');
  app = run.app;
  await eventually('program host: the same ID shows after the restart', 30_000, async () =>
    (await app.locator('[data-testid=home-id]').textContent()).replace(/\D/g, '') === desk.deviceId);
  check('program host: English survives the restart', (await app.locator('.sidebar button', { hasText: 'Settings' }).count()) === 1, null);
  await app.locator('.sidebar button', { hasText: 'Settings' }).click();
  check('program host: silent updates survive the restart', (await app.getByLabel('Silent Background Updates').isChecked()) === !silentBefore, null);
  check('program host: start at login survives the restart', await app.getByLabel('Start at Login').isChecked(), null);
  await app.getByLabel('Start at Login').click();
  await eventually('program host: start at login off removes the autostart entry', 10_000, async () =>
    !existsSync(autostartEntry) || !readdirSync(autostartEntry).some((f) => f.endsWith('.desktop')));

  // With the password saved an unattended viewer gets in without a dialog.
  const appCard = app.locator('.card.incoming');
  let asked = false;
  const watch = setInterval(() => { appCard.count().then((n) => { if (n) asked = true; }, () => {}); }, 100);
  await open(viewer, { callerName: 'Viewer One', pin: unattendedPassword, secretKind: 'unattended' });
  const u = await settled('the unattended viewer');
  clearInterval(watch);
  check('program host: the unattended password admits without a dialog', u.phase === 'connected' && !asked, [u.phase, u.status, asked]);
  await viewer.evaluate(() => window.viewer.disconnect());
  await deadline('the unattended session gone', 60_000, async () => (await app.locator('aside.session-bar').count()) === 0);

  // Turned off, the same viewer is asked.
  await app.getByRole('tab', { name: 'Security' }).click();
  await app.locator('.card.unattended input[type=checkbox]').click();
  await eventually('program host: unattended access turned off', 30_000, async () =>
    (await app.locator('.card.unattended .chip').textContent()) !== 'Enabled');
  await open(viewer, { callerName: 'Viewer One', pin: unattendedPassword, secretKind: 'unattended' });
  await eventually('program host: with it off the same viewer is asked', 60_000, async () => (await appCard.count()) === 1);
  await press(app, appCard.locator('footer button:not(.primary)'));
  await ended('the asked viewer rejected');

  // No secret in the logs, the page's console, stored settings or the browser profile.
  await stopProgram(run);
  run = null;
  const secrets = { pin: desk.pin, password: unattendedPassword };
  const texts = { 'quorvane.log': log(), 'host.log': existsSync(path.join(data, 'host.log')) ? readFileSync(path.join(data, 'host.log'), 'utf8') : '', console: consoleLines.join('\n') };
  const profileHits = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const f = path.join(dir, name);
      let st;
      try { st = statSync(f); } catch { continue; }
      if (st.isDirectory()) walk(f);
      else if (st.isFile() && st.size < 64 << 20) {
        const bytes = readFileSync(f);
        for (const [k, v] of Object.entries(secrets)) {
          if (bytes.includes(Buffer.from(v)) || bytes.includes(Buffer.from(v, 'utf16le'))) profileHits.push(`${k} in ${path.relative(data, f)}`);
        }
      }
    }
  };
  walk(path.join(data, 'webview'));
  const logHits = Object.entries(texts).flatMap(([where, text]) => Object.entries(secrets).filter(([, v]) => text.includes(v)).map(([k]) => `${k} in ${where}`));
  check('program host: no PIN or password in the logs or the console', logHits.length === 0 && texts['quorvane.log'].length > 0, logHits);
  check('program host: no PIN or password in the browser profile', profileHits.length === 0, profileHits);
} catch (err) {
  failures.push(String(err));
  console.log(`FAIL ${err.stack ?? err}`);
  console.log('quorvane.log tail:', log().slice(-4000));
  if (run?.app) console.log('program page:', run.app.url(), await run.app.evaluate(() => document.body.innerHTML.slice(0, 3000)).catch((x) => String(x)));
  if (run) console.log('quorvane stderr tail:', run.child.stderr.slice(-3000));
} finally {
  checks.step = 'the clean-up';
  await Promise.race([viewerBrowser?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  pages.close();
  if (run) await stopProgram(run);
  wm?.kill('SIGTERM');
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
