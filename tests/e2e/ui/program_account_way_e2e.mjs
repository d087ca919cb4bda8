// The account way into the program as the host: the web-service stand-in in front of a real
// signaling server, the program hosting through it and signed in to an account in its own
// dialog, and a browser viewer with that account's token from the stand-in and its secret for
// the host derived as the account client derives it. The right secret gets in by the account
// way; another account's secret is refused by the key exchange, the refusal is kept, the
// session starts again with the PIN, and the next session asks with the PIN first; once the
// refusal is a day old the secret is tried again. The code never goes to the service, and no
// secret reaches a log, a console, the viewer's storage or a file of either browser profile.
// Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_account_way_e2e.mjs <quorvane> <quorvane-signal> <pattern_window> <built interface folder>
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launchPersistent } from '../chromium/chromium.mjs';
import { steps, viewerPage } from './program_common.mjs';
import { accountKeyBytes, secretsInFiles, serviceDesk } from './main_window.mjs';
import { finished } from '../viewer/page_driver.mjs';

const [program, signalProgram, pattern, dist] = process.argv.slice(2);
const checks = steps(540_000);
const { check, failures, deadline } = checks;
const html = await viewerPage('viewer');
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const { desk, signal, service, signalUrl, program: makeProgram } = await serviceDesk({ signalProgram, pattern, dist, run: checks });
const host = makeProgram(program, desk);
const { data, log, consoleLines } = host;
let started;
checks.stopAll = () => { started?.child.proc.kill('SIGKILL'); signal.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); desk.xvfb?.kill('SIGKILL'); };

const pages = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(html);
});
await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
const origin = `http://localhost:${pages.address().port}`;

const post = (route, body, token) => fetch(`${service.url}${route}`, {
  method: 'POST', headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) }, body: JSON.stringify(body),
}).then((r) => r.json());

let browser;
const viewerConsole = [];
const secrets = { pin: desk.pin };
const viewerProfile = path.join(desk.dir, 'viewer-profile');
let searchProfiles = false;
try {
  started = await host.start('through the stand-in');
  const app = started.app;
  // The host's requests as its page hears them.
  await app.evaluate(() => {
    window.incomingSeen = [];
    window.__QUORVANE_NATIVE__.listen('host://incoming', (e) => window.incomingSeen.push(JSON.stringify(e.payload)));
  });
  const incoming = () => app.evaluate(() => window.incomingSeen);
  const card = app.locator('.card.incoming');

  // The viewer's browser keeps its profile in a folder, which is searched for secrets at the end.
  browser = await launchPersistent(viewerProfile, { webrtc: true });
  await browser.grantPermissions(['camera', 'microphone'], { origin });
  const viewer = browser.pages()[0] ?? await browser.newPage();
  await viewer.setViewportSize({ width: 960, height: 540 });
  viewer.on('console', (m) => viewerConsole.push(m.text()));
  viewer.on('pageerror', (e) => viewerConsole.push(`pageerror ${e}`));
  await viewer.goto(`${origin}/`);
  const vstate = () => viewer.evaluate(() => window.viewer.state());

  // The account, its sign-in token from the service, and its secret for the host's ID.
  const email = 'owner@example.test';
  const password = 'Correct Horse 42';
  const mine = await viewer.evaluate(([e, p, d]) => window.viewer.account(e, p, d), [email, password, desk.deviceId]);
  service.hooks.createUser(email, { name: 'Owner', authKey: mine.authKey });
  const { token } = await post('/api/auth/login', { email, authKey: mine.authKey });
  Object.assign(secrets, { token, secret: mine.secret, authKey: mine.authKey, password });

  // The person at the host signs in to the same account in the program's account dialog: the
  // program derives this computer's secret and puts it in effect, and the service learns from
  // the host's new registration that it offers account access.
  await app.locator('.account-button:not([disabled])').click({ timeout: 120_000 });
  const dialog = app.locator('.account-dialog');
  await dialog.locator('input[type=email]').fill(email, { timeout: 30_000 });
  await dialog.locator('input[type=password]').fill(password);
  await dialog.locator('button[type=submit]').click();
  // The sign-in derives the account's keys (scrypt) in the program's page: slow on a loaded machine.
  const signedIn = await deadline('the sign-in at the host', 240_000, async () => (await dialog.count()) === 0).catch((e) => e);
  const offered = signedIn === true ? await deadline('the service naming the host\'s account access', 120_000, async () =>
    (await post('/api/presence', { ids: [desk.deviceId] }, token)).accountAccess?.includes(desk.deviceId)).catch((e) => e) : null;
  check('account: signed in at the host, its registration offers account access, as the service tells a signed-in viewer', offered === true, {
    signedIn: String(signedIn), offered: String(offered), dialog: await dialog.textContent().catch(() => null),
    status: await app.evaluate(() => window.__QUORVANE_NATIVE__.invoke('get_host_status')).catch((e) => String(e)),
    log: log().split('\n').filter((l) => /account|regist/i.test(l)).slice(-6),
  });

  const requests = () => service.hooks.connectRequests().filter((r) => r.target_id === desk.deviceId);
  const open = (accountSecret) => viewer.evaluate((o) => window.viewer.open(o),
    { signalUrl, targetId: desk.deviceId, pin: desk.pin, accountSecret, accountToken: token, callerName: 'Owner' });
  /** Accepts each request the host's page shows until the viewer settles. */
  const acceptUntilSettled = (what) => deadline(what, 120_000, async () => {
    const v = await vstate();
    if (v && ((v.phase === 'connected' && v.verified) || finished(v))) return v;
    if (await card.count()) await card.locator('footer button.primary').click({ timeout: 10_000 }).catch(() => {});
    return null;
  });

  // The right secret: in by the account way, the code proved without travelling.
  {
    const from = requests().length;
    const seenFrom = (await incoming()).length;
    await open(mine.secret);
    const s = await acceptUntilSettled('the session by the account way');
    const asked = requests().slice(from);
    check('account: the right secret gets in by the account way, proved on "control", one signaling connection',
      s.phase === 'connected' && s.verified && !s.verifiedAtStart && s.authKind === 'account' && s.sockets === 1 && s.sent.includes('control:AuthStart') &&
      (await incoming()).slice(seenFrom).some((p) => /"auth_type":"account"/.test(p)),
      { phase: s.phase, status: s.status, kind: s.authKind, sockets: s.sockets, incoming: (await incoming()).slice(seenFrom) });
    check('account: the request carried the token and kind "account", never the code', asked.length === 1 &&
      asked[0].auth_kind === 'account' && asked[0].token === token && asked[0].pin === '', asked.map((r) => ({ ...r, token: r.token === token ? 'the token' : r.token })));
    await viewer.evaluate(() => window.viewer.disconnect());
    await deadline('the account session gone at the host', 60_000, async () => (await app.locator('aside.session-bar').count()) === 0);
  }

  // A viewer holding another account's secret for this computer: not the host's.
  const other = await viewer.evaluate(([e, p, d]) => window.viewer.account(e, p, d), ['other@example.test', 'Another Secret 7', desk.deviceId]);
  secrets.other = other.secret;
  {
    const from = requests().length;
    await open(other.secret);
    const s = await acceptUntilSettled('the session after the refusal');
    const asked = requests().slice(from).map((r) => r.auth_kind);
    const stored = await viewer.evaluate(() => localStorage.getItem('quorvane_account_refusals_v1'));
    check('account: a secret the host refuses is kept as refused, and the session starts again with the PIN',
      s.phase === 'connected' && s.verified && s.authKind === 'pin' && s.sockets === 2 && same(asked, ['account', 'pin']) &&
      new RegExp(`^\\{"${desk.deviceId}":\\{"at":\\d+,"tag":"[0-9a-f]{16}"\\}\\}$`).test(stored ?? ''),
      { phase: s.phase, status: s.status, kind: s.authKind, sockets: s.sockets, asked, stored });
    await viewer.evaluate(() => window.viewer.disconnect());
    await deadline('the PIN session gone at the host', 60_000, async () => (await app.locator('aside.session-bar').count()) === 0);
  }
  {
    const from = requests().length;
    await open(other.secret);
    const s = await acceptUntilSettled('the next session');
    const asked = requests().slice(from).map((r) => r.auth_kind);
    check('account: the next session skips the account way', s.phase === 'connected' && s.authKind === 'pin' && s.sockets === 1 && same(asked, ['pin']),
      { phase: s.phase, status: s.status, kind: s.authKind, sockets: s.sockets, asked });
    await viewer.evaluate(() => window.viewer.disconnect());
    await deadline('the next PIN session gone at the host', 60_000, async () => (await app.locator('aside.session-bar').count()) === 0);
  }
  // A day later the refusal has run out: its time moved back by 24 hours, the secret is tried
  // again, refused again and recorded anew.
  {
    const aged = await viewer.evaluate((day) => {
      const key = 'quorvane_account_refusals_v1';
      const all = JSON.parse(localStorage.getItem(key));
      for (const entry of Object.values(all)) entry.at -= day;
      localStorage.setItem(key, JSON.stringify(all));
      return Object.values(all)[0].at;
    }, 86_400_000);
    const from = requests().length;
    await open(other.secret);
    const s = await acceptUntilSettled('the session a day after the refusal');
    const asked = requests().slice(from).map((r) => r.auth_kind);
    const entry = await viewer.evaluate((id) => JSON.parse(localStorage.getItem('quorvane_account_refusals_v1'))[id], desk.deviceId);
    check('account: a day after the refusal the secret is tried again, refused, recorded anew, and the PIN gets in',
      s.phase === 'connected' && s.authKind === 'pin' && s.sockets === 2 && same(asked, ['account', 'pin']) && entry?.at > aged + 86_000_000,
      { phase: s.phase, status: s.status, kind: s.authKind, sockets: s.sockets, asked, entry, aged });
    await viewer.evaluate(() => window.viewer.disconnect());
  }

  const stored = await viewer.evaluate(() => JSON.stringify({ ...localStorage }));
  const where = {
    'quorvane.log': log(), 'host.log': existsSync(path.join(data, 'host.log')) ? readFileSync(path.join(data, 'host.log'), 'utf8') : '',
    'host console': consoleLines.join('\n'), 'viewer console': viewerConsole.join('\n'), 'viewer storage': stored,
  };
  const hits = Object.entries(where).flatMap(([w, text]) => Object.entries(secrets).filter(([, v]) => v && text.includes(v)).map(([k]) => `${k} in ${w}`));
  check('account: no PIN, token or account secret in the logs, the consoles or the viewer\'s storage', hits.length === 0, hits);
  check('account: the pages ended without a page error', !viewerConsole.some((l) => l.startsWith('pageerror')), viewerConsole.filter((l) => l.startsWith('pageerror')));
  searchProfiles = true;
} catch (err) {
  failures.push(String(err));
  console.log(`FAIL ${err.stack ?? err}`);
  console.log('quorvane.log tail:', log().slice(-4000));
  console.log('quorvane stderr tail:', started?.child.stderr.slice(-2000));
  console.log('viewer console:', viewerConsole.slice(-20).join('\n'));
} finally {
  checks.step = 'the clean-up';
  await Promise.race([browser?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  pages.close();
  if (started) await host.stop(started);
  // With both browsers closed, every file of their profiles: the viewer's and the program's web
  // view's under its HOME.
  if (searchProfiles) {
    const owner = accountKeyBytes('owner@example.test', secrets.password);
    const foreign = accountKeyBytes('other@example.test', 'Another Secret 7');
    check('account: the test derives the keys the interface derives', owner.authKey === secrets.authKey &&
      owner.accessSecret(desk.deviceId).toString('base64url') === secrets.secret && foreign.accessSecret(desk.deviceId).toString('base64url') === secrets.other, null);
    const found = secretsInFiles([viewerProfile, path.join(data, 'webview')], {
      ...secrets, 'other password': 'Another Secret 7', 'other auth key': foreign.authKey,
      'secret bytes': owner.accessSecret(desk.deviceId), 'other secret bytes': foreign.accessSecret(desk.deviceId),
      'master key': owner.master, 'vault key': owner.vault, 'access key': owner.access,
    }, { storedKeys: ['vault key', 'access key'] });
    const shown = (list) => list.map((h) => `${h.secret} (${h.form}) in ${path.relative(desk.dir, h.file)}`);
    console.log(`searched ${found.files.length} files; the keys database's CryptoKeys as Chromium stores them: ${JSON.stringify(shown(found.stored))}`);
    check('account: no secret in any file of the two browser profiles, but the vault and access keys\' bytes in IndexedDB', found.hits.length === 0, shown(found.hits));
    // What the pages keep in local storage reached the files: the viewer's refusal tag, the
    // program's account e-mail.
    const tag = createHash('sha256').update(secrets.other).digest('hex').slice(0, 16);
    const kept = secretsInFiles([viewerProfile, path.join(data, 'webview')], { tag, email: 'owner@example.test' }).hits
      .filter((h) => h.file.split(path.sep).includes('Local Storage')).map((h) => `${h.secret} in ${h.file.startsWith(viewerProfile) ? 'viewer' : 'program'}`);
    check('account: the search sees the pages\' local storage in the profiles\' files', kept.includes('tag in viewer') && kept.includes('email in program'), kept);
  }
  await signal.stop();
  await service.close();
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
