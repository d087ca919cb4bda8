// Accounts in the program as the host, through the web-service stand-in in front of a real
// signaling server: an account created in the program's window turns account access on (the
// host registers with it), "Add This Computer" uploads the computer, "Admin panel" goes through
// the opener and "Yenile" rotates the PIN; a browser signed in to the same account finds the
// computer in its book and connects with no code and no click at the host, and by the new PIN;
// with unattended access off the host asks, naming "Your own account"; it makes first-aid
// links that the program takes by a "quorvane://help/" start and by the pasted web link, and
// Allow connects the helper at once. Signed out in the program, the host registers without
// account access and the browser is asked for a code; a wrong hint from the service
// ("ACCOUNT_ACCESS_UNAVAILABLE") closes the viewer screen, drops its history entry and opens the
// code dialog; the host signed in to another account refuses the secret ("ACCOUNT_AUTH_FAILED",
// "Enter its code"), which is then not offered again. No password, PIN, token, account secret
// or key is in the logs, the console or any file of the browser's and the program's profiles.
// Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_account_e2e.mjs <quorvane> <quorvane-signal> <pattern_window> <built interface folder>
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Child } from '../viewer/hostdesk.mjs';
import { steps } from './program_common.mjs';
import { accountKeyBytes, connections, persistentProfile, secretsInFiles, serviceDesk } from './main_window.mjs';

const [program, signalProgram, pattern, dist] = process.argv.slice(2);
const run = steps(780_000);
const { check, failures, deadline, eventually } = run;
const email = 'owner@example.test';
const accountPassword = 'owner-password-1';
const password = 'Garden-Gate-42';

const { desk, signal, service, signalUrl, program: makeProgram } = await serviceDesk({
  signalProgram, pattern, dist, run, serviceOptions: { admins: [email] },
});
// The opener's xdg-open, recording what it is asked to open.
const bin = path.join(desk.dir, 'bin');
const opened = path.join(desk.dir, 'opened.txt');
mkdirSync(bin);
writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
chmodSync(path.join(bin, 'xdg-open'), 0o755);
const host = makeProgram(program, desk, { PATH: `${bin}:${process.env.PATH}` });
// Every token the service hands out, revoked ones too, for the search for secrets.
const issued = [];
const issueToken = service.accounts.issueToken.bind(service.accounts);
service.accounts.issueToken = (record) => {
  const answer = issueToken(record);
  issued.push(answer.token);
  return answer;
};
const browserDir = path.join(desk.dir, 'browser-profile');
let typed = null;
const identityFile = path.join(host.data, 'identity.json');

let hostRun;
let browser;
run.stopAll = () => {
  hostRun?.child.proc.kill('SIGKILL');
  for (const c of [signal, desk.pattern]) c?.proc.kill('SIGKILL');
  desk.xvfb?.kill('SIGKILL');
};
const c = connections({ run, desk, host, hostRun: () => hostRun });
/** What the service answers a signed-in presence question about the host. */
const presence = async () => {
  const { token } = service.accounts.issueToken(service.accounts.users.get(email));
  const answer = await fetch(`${service.url}/api/presence`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: JSON.stringify({ ids: [desk.deviceId] }),
  }).then((r) => r.json());
  service.accounts.tokens.delete(token);
  return answer;
};
const accountDialog = (page) => page.getByRole('dialog', { name: 'Account' });
/** "Create account" in a page's account dialog, confirmed with the mailed code. */
async function createAccount(page, name, address, badge) {
  await page.locator('.account-button').click();
  const made = accountDialog(page);
  await made.getByRole('tab', { name: 'Create account' }).click();
  await made.getByLabel('Name').fill(name);
  await made.getByLabel('Email').fill(address);
  await made.getByLabel('Password', { exact: true }).fill(accountPassword);
  await made.getByLabel('Password again').fill(accountPassword);
  await made.getByRole('button', { name: 'Create account', exact: true }).click();
  await made.getByLabel('Code from the email').waitFor();
  await made.getByLabel('Code from the email').fill(service.hooks.mailedCode(address));
  await made.getByLabel('Password', { exact: true }).fill(accountPassword);
  await made.getByRole('button', { name: 'Confirm and sign in' }).click();
  await page.locator('.account-button .account-badge', { hasText: badge }).waitFor({ timeout: 120_000 });
}

try {
  hostRun = await host.start('the host');
  const app = hostRun.app;
  app.setDefaultTimeout(90_000);
  await app.locator('.language-menu select').selectOption('en');
  const hostName = await deadline('the host\'s name on its home screen', 90_000, async () =>
    (await app.locator('.this-computer .hostname').textContent().catch(() => '')).trim());

  // Unattended access on: the host admits "account" at once.
  await app.locator('.sidebar li button').last().click();
  await app.getByRole('tab', { name: 'Security' }).click();
  await app.locator('.card.unattended input[type=checkbox]').click();
  const fields = app.locator('.card.unattended input[type=password]');
  await fields.nth(0).fill(password);
  await fields.nth(1).fill(password);
  await app.locator('.card.unattended footer button.primary').click();
  await deadline('the unattended password saved', 90_000, async () => (await app.locator('.card.unattended footer small').textContent()) === 'Saved!');
  await app.locator('.sidebar li button').nth(0).click();

  // An account made in the program's window, with the mailed code.
  await createAccount(app, 'Owen', email, 'OW');
  await eventually('account access: the host registers with account access once signed in', 120_000, async () =>
    (await presence()).accountAccess?.includes(desk.deviceId));
  check('account access: the home screen says the account connects to this computer',
    (await app.locator('.account-access small').textContent()) === 'Your account can connect to this computer', await app.locator('.account-access').textContent());

  // "Add This Computer" puts it in the book, which goes up to the account.
  await app.locator('.sidebar li button').nth(1).click();
  await app.getByRole('button', { name: 'Add This Computer' }).click();
  await app.getByRole('button', { name: '✓ This PC Registered' }).waitFor();
  await eventually('"Add This Computer": the computer is uploaded to the account\'s book', 90_000, async () =>
    service.hooks.addressBook(email).some((d) => d.deviceId === desk.deviceId && d.name === hostName));

  // "Admin panel" through the opener.
  await app.locator('.account-button').click();
  await accountDialog(app).getByRole('button', { name: 'Admin panel' }).click();
  await eventually('"Admin panel" opens the service\'s admin page in the system browser', 90_000, async () =>
    existsSync(opened) && readFileSync(opened, 'utf8').split('\n').includes(`${service.url}/app/admin`));
  await accountDialog(app).getByRole('button', { name: 'Done' }).click();

  // "Yenile": the new PIN is shown, saved and in force.
  await app.locator('.sidebar li button').nth(0).click();
  await app.getByRole('button', { name: 'Yenile' }).click();
  const pin = await deadline('the PIN rotated', 120_000, async () => {
    const shown = (await app.getByTestId('home-pin').textContent()).trim();
    return shown !== desk.pin && /^[a-z0-9]{6}$/.test(shown) ? shown : null;
  });
  check('rotate PIN: the PIN shown is the one identity.json now holds', JSON.parse(readFileSync(identityFile, 'utf8')).pin === pin, null);

  // The browser of the same account: the computer in its book, connected with no code.
  const page = await persistentProfile(browserDir, service, signalUrl);
  browser = page.context();
  await page.locator('.account-button').click();
  await accountDialog(page).getByLabel('Email').fill(email);
  await accountDialog(page).getByLabel('Password', { exact: true }).fill(accountPassword);
  await accountDialog(page).getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.locator('.account-button .account-badge', { hasText: 'OW' }).waitFor({ timeout: 120_000 });
  await page.locator('.sidebar li button').nth(1).click();
  await page.getByTestId('book-card').filter({ hasText: hostName }).waitFor({ timeout: 120_000 });
  let before = c.requests().length;
  await c.connectCard(page, hostName);
  const own = await c.settled('the account connecting', page);
  check('account access: the browser connects from its book with the account, no code, no click at the host',
    own === 'connected' && /auth=account\)/.test(await c.lastRequest(before)) && (await c.incoming().count()) === 0, [own, c.requests().at(-1)]);
  await c.pictureMatches('account access: the picture is the host\'s screen', page);
  await c.disconnect(page);

  // The rotated PIN is the one the host takes.
  await page.locator('.sidebar li button').nth(2).click();
  await page.getByPlaceholder('492 819 023').fill(desk.deviceId);
  await page.getByPlaceholder('Security PIN / Unattended Password (Optional)').fill(pin);
  before = c.requests().length;
  await page.locator('.quick-connect button[type=submit]').click();
  const rotated = await c.settled('the rotated PIN', page);
  check('rotate PIN: the new PIN opens', rotated === 'connected' && /auth=pin\)/.test(await c.lastRequest(before)), [rotated, c.requests().at(-1)]);
  await c.disconnect(page);

  // Unattended access off: the account's request is asked about at the host, as its own.
  await app.locator('.sidebar li button').last().click();
  await app.getByRole('tab', { name: 'Security' }).click();
  await app.locator('.card.unattended input[type=checkbox]').click();
  await deadline('unattended access off', 90_000, async () => (await app.locator('.card.unattended .chip').textContent()) !== 'Enabled');
  await app.locator('.sidebar li button').nth(0).click();
  check('account access: with unattended access off the home screen says the account asks first',
    (await app.locator('.account-access small').textContent()) === 'Your account asks first; you accept here', await app.locator('.account-access').textContent());
  before = c.requests().length;
  await c.connectCard(page, hostName);
  await c.incoming().waitFor({ timeout: 180_000 });
  const asking = await c.incoming().textContent();
  const accepted = await c.settled('the account accepted at the host', page, { accept: true });
  check('account access: the incoming dialog shows "Your own account" and Accept admits', accepted === 'connected' && asking.includes('Your own account') &&
    /auth=account\)/.test(await c.lastRequest(before)), [accepted, asking]);
  await c.disconnect(page);

  // A first-aid link the signed-in browser makes, handed to the running program.
  const helpDialog = page.getByRole('dialog', { name: 'First-aid link' });
  const answer = app.locator('.card.first-aid');
  const makeLink = async () => {
    await page.locator('.sidebar li button').nth(0).click();
    await page.getByRole('button', { name: 'First-aid link', exact: true }).click();
    const link = await helpDialog.getByTestId('help-link').inputValue();
    check('first aid: the browser\'s link is the service\'s "/app/?help=" page', link.startsWith(`${service.url}/app/?help=`), link);
    return link;
  };
  const allowAndConnect = async (what) => {
    await deadline(`the answer screen asking (${what})`, 120_000, async () => (await answer.textContent().catch(() => '')).includes('Owen'));
    before = c.requests().length;
    await answer.locator('button.primary').click();
    const helped = await c.settled(`the helper connecting (${what})`, page);
    const asked = await c.lastRequest(before);
    check(`first aid (${what}): Allow connects the helper at once, kind "help" with control`, helped === 'connected' && /auth=help\)/.test(asked) &&
      (await c.incoming().count()) === 0 && (await helpDialog.count()) === 0, [helped, asked]);
    await c.disconnect(page);
    await answer.locator('header button[aria-label=Close]').click();
    await deadline('the answer screen closed', 90_000, async () => (await answer.count()) === 0);
  };
  const link = await makeLink();
  const token = decodeURIComponent(link.slice(link.indexOf('?help=') + 6));
  const second = new Child('quorvane (link)', [program, `quorvane://help/${token}`], hostRun.env, { stdin: false });
  await deadline('the second start handing the link over', 180_000, async () => second.code !== undefined);
  await allowAndConnect('quorvane://help/');
  // The next one pasted into the home screen's "Received a first-aid link?".
  const pasted = await makeLink();
  await app.locator('.this-computer button.link').click();
  await answer.locator('input').fill(pasted);
  await answer.locator('button[type=submit]').click();
  await allowAndConnect('pasted web link');

  // Signed out in the program: the host registers without account access, the browser asks.
  await app.locator('.account-button').click();
  await accountDialog(app).getByRole('button', { name: 'Sign out' }).click();
  await eventually('account access: signing out in the program registers the host without it', 120_000, async () =>
    (await presence()).accountAccess?.length === 0 && (await presence()).online?.includes(desk.deviceId));
  const ask = page.getByRole('dialog', { name: 'Enter Session PIN or Unattended Password' });
  // Whether a viewer screen opened at all, however briefly, since the last call.
  const watchScreen = () => page.evaluate(() => {
    window.sawScreen = false;
    window.screenWatch ??= new MutationObserver(() => { if (document.querySelector('.session-screen')) window.sawScreen = true; });
    window.screenWatch.observe(document.body, { childList: true, subtree: true });
  });
  const sawScreen = () => page.evaluate(() => window.sawScreen);
  await watchScreen();
  before = c.requests().length;
  await c.connectCard(page, hostName);
  await eventually('account access: with it off at the host the browser is asked for a code, nothing started', 120_000, async () =>
    (await ask.count()) === 1 && !(await sawScreen()) && c.requests().length === before);
  await ask.getByRole('button', { name: 'Cancel' }).click();

  // A wrong hint: the service says account access, the host's registration says no.
  service.hooks.setPresence([], [desk.deviceId]);
  const history = () => page.evaluate(() => JSON.parse(localStorage.getItem('remote_history_v2') ?? '[]'));
  const kept = (await history()).length;
  await watchScreen();
  await c.connectCard(page, hostName);
  // The signaling server refuses it: the host hears of no request.
  await eventually('"ACCOUNT_ACCESS_UNAVAILABLE": the viewer screen opens and closes, the code dialog opens, no history entry', 120_000, async () =>
    (await ask.count()) === 1 && (await sawScreen()) && (await page.locator('.session-screen').count()) === 0 && (await history()).length === kept &&
    c.requests().length === before,
  async () => ({ history: await history(), saw: await sawScreen(), requests: c.requests().length - before }));
  service.hooks.setPresence([], []);
  await ask.getByRole('button', { name: 'Cancel' }).click();

  // The host signed in to another account: this account's secret is refused there, and not
  // offered to it again.
  await createAccount(app, 'Other', 'other@example.test', 'OT');
  await eventually('another account: the host registers with its account access', 120_000, async () =>
    (await presence()).accountAccess?.includes(desk.deviceId));
  before = c.requests().length;
  await c.connectCard(page, hostName);
  const foreign = await c.settled('the other account\'s host', page, { accept: true });
  const refusal = page.locator('.auth-failure');
  check('another account: "ACCOUNT_AUTH_FAILED" with "Enter its code"', foreign === 'failed' && /auth=account\)/.test(await c.lastRequest(before)) &&
    (await refusal.locator('h2').textContent().catch(() => null)) === 'This computer is signed in to another account, or its owner turned off account access' &&
    (await refusal.getByRole('button', { name: 'Enter its code' }).count()) === 1, [foreign, c.requests().at(-1), await refusal.textContent().catch(() => null)]);
  await page.locator('.session-end').first().click();
  await watchScreen();
  before = c.requests().length;
  await c.connectCard(page, hostName);
  await eventually('another account: the refused secret is not offered again, the code dialog asks', 120_000, async () =>
    (await ask.count()) === 1 && !(await sawScreen()) && c.requests().length === before);

  const where = {
    'quorvane.log': host.log(), 'host.log': existsSync(path.join(host.data, 'host.log')) ? readFileSync(path.join(host.data, 'host.log'), 'utf8') : '',
    console: host.consoleLines.join('\n'),
  };
  const secrets = [accountPassword, password, desk.pin, pin, ...issued];
  typed = { pin, help: [...service.help.links.values()].map((l) => l.secret) };
  const hits = Object.entries(where).flatMap(([w, text]) => secrets.filter((v) => text.includes(v)).map((v) => `${v.slice(0, 3)}… in ${w}`));
  check('no password, PIN or token in the logs or the console', hits.length === 0, hits);
} catch (err) {
  host.failed(failures, err, hostRun);
  console.log('service requests:', JSON.stringify(service.hooks.requests().slice(-8).map((r) => r.path)));
} finally {
  run.step = 'the clean-up';
  await Promise.race([browser?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  if (hostRun) await host.stop(hostRun);
  // With both browsers closed, every file of their profiles: the browser's and the program's web
  // view's under its HOME. Both accounts were made with one password.
  if (typed) {
    const keys = { owner: accountKeyBytes(email, accountPassword), other: accountKeyBytes('other@example.test', accountPassword) };
    const secrets = {
      'account password': accountPassword, 'unattended password': password, 'first PIN': desk.pin, 'rotated PIN': typed.pin,
      ...Object.fromEntries(issued.map((t, i) => [`token ${i + 1}`, t])),
      ...Object.fromEntries(typed.help.map((t, i) => [`first-aid secret ${i + 1}`, t])),
      ...Object.fromEntries(Object.entries(keys).flatMap(([who, k]) => [
        [`${who} auth key`, k.authKey], [`${who} master key`, k.master], [`${who} vault key`, k.vault], [`${who} access key`, k.access],
        [`${who} account access secret`, k.accessSecret(desk.deviceId).toString('base64url')], [`${who} account access secret bytes`, k.accessSecret(desk.deviceId)],
      ])),
    };
    const found = secretsInFiles([browserDir, path.join(host.data, 'webview')], secrets,
      { storedKeys: Object.keys(keys).flatMap((who) => [`${who} vault key`, `${who} access key`]) });
    const shown = (list) => list.map((h) => `${h.secret} (${h.form}) in ${path.relative(desk.dir, h.file)}`);
    console.log(`searched ${found.files.length} files; the keys database's CryptoKeys as Chromium stores them: ${JSON.stringify(shown(found.stored))}`);
    check('no password, PIN, token, account secret or key in any file of the two browser profiles, but the vault and access keys\' bytes in IndexedDB',
      found.hits.length === 0, shown(found.hits));
    // What the pages keep in local storage reached the files: the signed-in e-mail of each.
    const kept = secretsInFiles([browserDir, path.join(host.data, 'webview')], { email, other: 'other@example.test' }).hits
      .filter((h) => h.file.split(path.sep).includes('Local Storage')).map((h) => `${h.secret} in ${h.file.startsWith(browserDir) ? 'browser' : 'program'}`);
    check('the search sees the pages\' local storage in the profiles\' files', kept.includes('email in browser') && kept.includes('other in program'), kept);
  }
  await signal.stop();
  await service.close();
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
