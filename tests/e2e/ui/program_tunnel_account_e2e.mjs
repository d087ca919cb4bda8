// The tunnel screen's account way: a second program `quorvane` signed in to one account against
// the program as the host signed in to another, both through the web-service stand-in in front
// of a real signaling server, the host answering in its incoming dialog. The computer picked
// from the address book brings its saved PIN, and the tunnel goes first with that and this
// account's secret; the host refuses the secret, the refusal is recorded and the tunnel is
// tried once more with the saved PIN alone, which gets in. With the refusal kept, an empty
// credential is refused by the form; with it gone, an empty credential goes with the secret
// alone, ends with the other-account text and "Enter its code", and is not tried again.
// Runs in the veth namespace of run_in_netns.sh, where both programs live.
// Usage: node program_tunnel_account_e2e.mjs <quorvane> <quorvane-signal> <pattern_window> <built interface folder>
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { catalogue, freePort, startXvfb, steps } from './program_common.mjs';
import { accountKeyBytes, serviceDesk } from './main_window.mjs';
import { Desk } from '../viewer/hostdesk.mjs';

const [program, signalProgram, pattern, dist] = process.argv.slice(2);
const run = steps(360_000);
const { check, failures, deadline, eventually } = run;
const { lookupOr } = await catalogue();
const en = (key) => lookupOr('en', key, key);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The echo service the forward reaches.
const echo = net.createServer((s) => s.pipe(s));
await new Promise((r) => echo.listen(0, '127.0.0.1', r));
const echoPort = echo.address().port;
const localPort = await freePort();

const { desk, signal, service, program: makeProgram } = await serviceDesk({ signalProgram, pattern, dist, run });
const host = makeProgram(program, desk);
const clientDesk = new Desk({ pattern }, { deviceId: '987654321', pin: 'mn4p7q' });
await startXvfb(clientDesk);
const client = makeProgram(program, clientDesk);

// The viewer's account, whose book holds the host with its PIN as an older app stored it, and
// the host's, another one.
const viewerAccount = { email: 'viewer@example.test', password: 'Viewer Pass 31' };
const hostAccount = { email: 'owner@example.test', password: 'Owner Pass 57' };
const viewerKeys = accountKeyBytes(viewerAccount.email, viewerAccount.password);
for (const [a, name] of [[viewerAccount, 'Viewer'], [hostAccount, 'Owner']]) {
  service.hooks.createUser(a.email, { name, authKey: accountKeyBytes(a.email, a.password).authKey });
}
service.hooks.seedDevices(viewerAccount.email, [{ deviceId: desk.deviceId, name: 'Host desk', os: 'linux', pin: desk.pin }]);
const secret = viewerKeys.accessSecret(desk.deviceId).toString('base64url');
const tag = createHash('sha256').update(secret).digest('hex').slice(0, 16);

let hostRun;
let clientRun;
run.stopAll = () => {
  hostRun?.child.proc.kill('SIGKILL');
  clientRun?.child.proc.kill('SIGKILL');
  for (const c of [signal, desk.pattern]) c?.proc.kill('SIGKILL');
  desk.xvfb?.kill('SIGKILL');
  clientDesk.xvfb?.kill('SIGKILL');
};

/** Signs `page` in to `account` in its account dialog, in English. */
async function signIn(page, account) {
  await page.locator('.language-menu select').selectOption('en');
  await page.locator('.account-button:not([disabled])').click({ timeout: 120_000 });
  const dialog = page.getByRole('dialog', { name: 'Account' });
  await dialog.getByLabel('Email').fill(account.email);
  await dialog.getByLabel('Password', { exact: true }).fill(account.password);
  await dialog.getByRole('button', { name: 'Sign in', exact: true }).click();
  // The sign-in derives the account's keys (scrypt) in the page: slow on a loaded machine.
  await deadline(`the sign-in of ${account.email}`, 240_000, async () => (await dialog.count()) === 0);
}

try {
  hostRun = await host.start('the host');
  clientRun = await client.start('the client');
  const app = hostRun.app;
  const page = clientRun.app;
  const card = app.locator('.card.incoming');

  // The host signed in to its account registers with account access; the service tells the
  // viewer's account so.
  await signIn(app, hostAccount);
  const { token } = await fetch(`${service.url}/api/auth/login`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: viewerAccount.email, authKey: viewerKeys.authKey }),
  }).then((r) => r.json());
  await deadline('the service naming the host\'s account access', 120_000, async () =>
    (await fetch(`${service.url}/api/presence`, {
      method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` }, body: JSON.stringify({ ids: [desk.deviceId] }),
    }).then((r) => r.json())).accountAccess?.includes(desk.deviceId));
  await signIn(page, viewerAccount);

  await page.locator('.sidebar li button').nth(0).click();
  await page.locator('.tunnels-card').click();
  const screen = page.locator('.tunnel-screen');
  await screen.waitFor({ timeout: 30_000 });
  const form = screen.locator('form');
  const idInput = form.locator('input[placeholder="000 000 000"]');
  const codeInput = form.locator('input[type=password]');
  const rowInput = (name) => form.locator(`input[aria-label="${name}"]`).first();
  const startButton = form.locator('button[type=submit]');
  const alert = () => form.locator('[role=alert]').textContent({ timeout: 1000 }).catch(() => null);
  const hint = () => form.locator('.hint').textContent({ timeout: 1000 }).catch(() => null);
  const rows = screen.locator('ul.tunnels li');
  const bookChip = form.locator('.chips button', { hasText: 'Host desk' });
  const requests = () => service.hooks.connectRequests().filter((r) => r.target_id === desk.deviceId);
  const refusals = () => page.evaluate(() => JSON.parse(localStorage.getItem('quorvane_account_refusals_v1') ?? '{}'));
  /** A start: each request reaching the host is accepted in its dialog; the kinds asked for. */
  const start = async (what) => {
    const from = requests().length;
    // The button is disabled while the start runs, however briefly: an observer sees it.
    await page.evaluate(() => {
      const button = document.querySelector('.tunnel-screen form button[type=submit]');
      window.startBusySeen = false;
      new MutationObserver((_, watch) => {
        if (button.disabled) { window.startBusySeen = true; watch.disconnect(); }
      }).observe(button, { attributes: true });
    });
    await startButton.click();
    await deadline(what, 180_000, async () => {
      if ((await card.count()) === 1) await card.locator('footer button.primary').click({ timeout: 5000 }).catch(() => {});
      return (await page.evaluate(() => window.startBusySeen)) && (await startButton.isEnabled()) && (await startButton.textContent()) !== 'Connecting...';
    });
    return requests().slice(from).map((r) => `${r.session_kind}:${r.auth_kind}`);
  };

  await eventually('tunnel account: the book\'s computer is offered, the credential may be left empty', 120_000, async () =>
    (await bookChip.count()) === 1 && (await codeInput.getAttribute('placeholder')) === en('tunnels.password_optional'));
  await rowInput('local port').fill(String(localPort));
  await rowInput('remote host').fill('127.0.0.1');
  await rowInput('remote port').fill(String(echoPort));

  // The saved PIN with the account's secret: refused by the key exchange, recorded, tried again
  // with the PIN alone.
  await bookChip.click();
  const picked = [await idInput.inputValue(), await codeInput.inputValue()];
  const withSaved = await start('the tunnel with the saved code');
  const row = rows.first();
  await eventually('tunnel account: with the saved code, the account refused, the tunnel gets in with the code alone', 120_000, async () =>
    same(withSaved, ['tunnel:account', 'tunnel:pin']) && (await alert()) === null && (await rows.count()) === 1 &&
    (await row.getAttribute('data-state')) === 'connected',
  async () => ({ picked, withSaved, alert: await alert(), row: await row.textContent().catch(() => null) }));
  const recorded = await refusals();
  check('tunnel account: the refusal of the secret is recorded for the host', same(Object.keys(recorded), [desk.deviceId]) &&
    recorded[desk.deviceId].tag === tag && Date.now() - recorded[desk.deviceId].at < 600_000, recorded);
  const back = await new Promise((resolve) => {
    const socket = net.connect(localPort, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => { socket.destroy(); resolve(got); }, 60_000);
    socket.on('data', (b) => { got += b; if (got.includes('\n')) { clearTimeout(timer); socket.destroy(); resolve(got); } });
    socket.once('error', (e) => { clearTimeout(timer); resolve(`error ${e.code}`); });
    socket.write('through the saved code\n');
  });
  check('tunnel account: a line goes through the forward and back', back === 'through the saved code\n', back);
  await row.getByRole('button', { name: 'Close' }).click();
  await deadline('the tunnel closed', 60_000, async () => (await rows.count()) === 0);

  // The secret refused there is not offered again: without a credential the form asks for one.
  await idInput.fill(desk.deviceId);
  await codeInput.fill('');
  const refusedAgain = await start('the start without a credential, the secret refused');
  check('tunnel account: with the refusal kept, no credential is refused by the form, no request',
    refusedAgain.length === 0 && (await alert()) === 'Enter the remote PIN or unattended password', [refusedAgain, await alert()]);

  // Without the refusal, an empty credential: the secret alone, refused, no second try.
  await page.evaluate(() => localStorage.removeItem('quorvane_account_refusals_v1'));
  const alone = await start('the tunnel with the secret alone');
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('type'));
  check('tunnel account: the secret alone is refused with the other-account text and "Enter its code", the credential focused, no retry',
    same(alone, ['tunnel:account']) && (await alert()) === en('auth.other_account') && (await hint()) === en('auth.enter_its_code') &&
    focused === 'password' && (await rows.count()) === 0, [alone, await alert(), await hint(), focused]);
  check('tunnel account: that refusal is recorded too', (await refusals())[desk.deviceId]?.tag === tag, await refusals());

  const logs = {
    'host quorvane.log': host.log(), 'client quorvane.log': client.log(),
    'host host.log': existsSync(path.join(host.data, 'host.log')) ? readFileSync(path.join(host.data, 'host.log'), 'utf8') : '',
    'client host.log': existsSync(path.join(client.data, 'host.log')) ? readFileSync(path.join(client.data, 'host.log'), 'utf8') : '',
    consoles: [...host.consoleLines, ...client.consoleLines].join('\n'),
  };
  const secrets = { pin: desk.pin, secret, token, 'viewer password': viewerAccount.password, 'host password': hostAccount.password };
  const hits = Object.entries(logs).flatMap(([w, text]) => Object.entries(secrets).filter(([, v]) => text.includes(v)).map(([k]) => `${k} in ${w}`));
  check('tunnel account: no PIN, password, token or account secret in the logs or the consoles', hits.length === 0, hits);
} catch (err) {
  failures.push(String(err));
  console.log(`FAIL ${err.stack ?? err}`);
  console.log('host quorvane.log tail:', host.log().slice(-3000));
  console.log('client quorvane.log tail:', client.log().slice(-3000));
} finally {
  run.step = 'the clean-up';
  if (clientRun) await client.stop(clientRun);
  if (hostRun) await host.stop(hostRun);
  echo.close();
  await signal.stop();
  await service.close();
  await desk.stop();
  await clientDesk.stop();
}
process.exitCode = failures.length ? 1 : 0;
