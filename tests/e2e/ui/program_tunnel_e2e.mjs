// The tunnel screen of a second program `quorvane` (its own HOME and display) against the
// program as the host, which answers in its incoming dialog: the form's refusals before any
// request, a wrong PIN, the host rejecting, then a forward to an echo service on the host's side
// carrying several MiB both ways with equal SHA-256 while the row counts bytes and connections,
// the chip copying the local address, "Close" freeing the port, and a local port already taken.
// Runs in the veth namespace of run_in_netns.sh, where both programs live.
// Usage: node program_tunnel_e2e.mjs <quorvane> <pattern_window> <built interface folder>
import { createHash, randomBytes } from 'node:crypto';
import net from 'node:net';
import { catalogue, freePort, hostProgram, startXvfb, steps } from './program_common.mjs';
import { Child, Desk } from '../viewer/hostdesk.mjs';

const [program, pattern, dist] = process.argv.slice(2);
const run = steps(360_000);
const { check, failures, deadline, eventually } = run;
const { lookupOr } = await catalogue();
const tr = (key, fallback) => lookupOr('tr', key, fallback);
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const MiB = 1 << 20;

// The echo service the forward reaches, and a port something else already holds.
const echo = net.createServer((s) => s.pipe(s));
await new Promise((r) => echo.listen(0, '127.0.0.1', r));
const echoPort = echo.address().port;
const squatter = net.createServer((s) => s.destroy());
await new Promise((r) => squatter.listen(0, '127.0.0.1', r));
const takenPort = squatter.address().port;
const localPort = await freePort();

// The host with its display and pattern; the client with a display and HOME of its own.
const desk = new Desk({ pattern });
const xvfb = await startXvfb(desk);
desk.pattern = new Child('pattern', [pattern], desk.env());
await desk.pattern.waitLine(/^ready/);
const host = hostProgram({ program, dist, desk, run });
const clientDesk = new Desk({ pattern }, { deviceId: '987654321', pin: 'mn4p7q' });
const clientXvfb = await startXvfb(clientDesk);
const client = hostProgram({ program, dist, desk: clientDesk, run });
let hostRun;
let clientRun;
run.stopAll = () => { hostRun?.child.proc.kill('SIGKILL'); clientRun?.child.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); xvfb.kill('SIGKILL'); clientXvfb.kill('SIGKILL'); };

/** Sends `bytes` through the forward in pieces and reads them back; the echo's SHA-256. */
async function roundTrip(port, bytes, onPiece) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const back = [];
  let got = 0;
  const done = new Promise((resolve, reject) => {
    socket.on('data', (b) => { back.push(b); got += b.length; if (got >= bytes.length) resolve(); });
    socket.once('error', reject);
    socket.once('close', () => resolve());
  });
  const piece = 256 * 1024;
  for (let at = 0; at < bytes.length; at += piece) {
    socket.write(bytes.subarray(at, at + piece));
    await new Promise((r) => setTimeout(r, 300));
    await onPiece?.();
  }
  // A stalled forward is a failure with what came back, not a stuck run.
  let timer;
  await Promise.race([done, new Promise((r) => { timer = setTimeout(r, 120_000); })]);
  clearTimeout(timer);
  return { socket, sha256: sha(Buffer.concat(back)), got };
}

const refused = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.once('connect', () => { s.destroy(); resolve(false); });
  s.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
});

try {
  hostRun = await host.start('the host');
  clientRun = await client.start('the client');
  const app = hostRun.app;
  const page = clientRun.app;
  const card = app.locator('.card.incoming');
  await page.locator('.tunnels-card').click();
  const screen = page.locator('.tunnel-screen');
  await screen.waitFor({ timeout: 30_000 });
  const form = screen.locator('form');
  const idInput = form.locator('input[placeholder="000 000 000"]');
  const codeInput = form.locator('input[type=password]');
  const rowInput = (name, i = 0) => form.locator(`input[aria-label="${name}"]`).nth(i);
  const startButton = form.locator('button[type=submit]');
  const alert = () => form.locator('[role=alert]').textContent({ timeout: 1000 }).catch(() => null);
  const hint = () => form.locator('.hint').textContent({ timeout: 1000 }).catch(() => null);
  const rows = screen.locator('ul.tunnels li');
  const fill = async ({ id = desk.deviceId.replace(/(\d{3})(?=\d)/g, '$1 '), code = desk.pin, local = localPort, remoteHost = '127.0.0.1', remotePort = echoPort } = {}) => {
    await idInput.fill(id);
    await codeInput.fill(code);
    await rowInput('local port').fill(String(local));
    await rowInput('remote host').fill(remoteHost);
    await rowInput('remote port').fill(String(remotePort));
  };
  // A start; a request that reaches the host is answered in its dialog (accepted unless `reject`).
  let asked = 0;
  const start = async ({ reject = false } = {}) => {
    await startButton.click();
    await deadline('the start settled', 120_000, async () => {
      if ((await card.count()) === 1) {
        asked++;
        await card.locator(reject ? 'footer button:not(.primary)' : 'footer button.primary').click().catch(() => asked--);
      }
      return (await startButton.isEnabled()) && (await startButton.textContent()) === 'Start tunnel';
    });
  };
  check('tunnel: the screen\'s default row is 2222 to 127.0.0.1:22, the list empty',
    (await rowInput('local port').inputValue()) === '2222' && (await rowInput('remote host').inputValue()) === '127.0.0.1' &&
    (await rowInput('remote port').inputValue()) === '22' && (await screen.locator('.notice').textContent()) === tr('tunnels.empty', ''), null);

  // The screen in Turkish, English and German; German lacks "Add forward" and shows English.
  const languageMenu = page.locator('.language-menu select');
  for (const lang of ['tr', 'en', 'de']) {
    await languageMenu.selectOption(lang);
    const title = lookupOr(lang, 'tunnels.title', '');
    const add = lookupOr(lang, 'tunnels.add_forward', '');
    await eventually(`tunnel: the screen in ${lang}: "${title}", "${add}"`, 10_000, async () =>
      (await screen.locator('h1').textContent()) === title && (await form.getByRole('button', { name: add, exact: true }).count()) === 1 &&
      (lang !== 'de' || add === 'Add forward'));
  }
  await languageMenu.selectOption('tr');

  // Refused by the form, no request reaching the host.
  const hostLogMark = host.log().length;
  for (const [what, values, text] of [
    ['a five-digit ID', { id: '12345' }, 'Enter the remote device ID'],
    ['no row with a host', { remoteHost: ' ' }, 'Add at least one port forward'],
    ['no credential', { code: '' }, 'Enter the remote PIN or unattended password'],
  ]) {
    await fill(values);
    await start();
    check(`tunnel: ${what} is refused: "${text}"`, (await alert()) === text, await alert());
  }
  check('tunnel: none of them reached the host', asked === 0 && !/tunnel/i.test(host.log().slice(hostLogMark)), host.log().slice(hostLogMark).slice(-500));

  // A wrong PIN: the catalogue's text and hint, the credential field focused.
  await fill({ code: 'zzzzzz' });
  await start();
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('type'));
  check('tunnel: a wrong PIN shows its text and hint, the credential focused',
    (await alert()) === tr('auth.wrong_code', '') && (await hint()) === tr('auth.wrong_code_hint', '') && focused === 'password',
    [await alert(), await hint(), focused]);

  // The host rejecting in its dialog.
  await fill();
  await start({ reject: true });
  // The host's refusal carries its reason; "Host rejected the tunnel request" is the client's
  // text for a refusal without one.
  check('tunnel: the host rejecting shows its reason: "The host declined the connection"', (await alert()) === 'The host declined the connection', await alert());

  // Accepted: the row turns green "connected", bytes and connections count as data flows.
  await fill();
  await start();
  const row = rows.first();
  const rowText = () => row.textContent({ timeout: 1000 }).catch(() => '');
  await eventually('tunnel: accepted, one row turns green "connected" with the forward\'s chip', 120_000, async () =>
    (await rows.count()) === 1 && (await row.getAttribute('data-state')) === 'connected' && (await row.locator('.dot.green').count()) === 1 &&
    (await row.locator('.chip').textContent()) === `127.0.0.1:${localPort} → 127.0.0.1:${echoPort}`, rowText);
  const small = await roundTrip(localPort, Buffer.from('ping through the tunnel\n'));
  small.socket.destroy();
  check('tunnel: a line goes through the forward and back', small.got === 24, small.got);
  const seen = [];
  const note = async () => { const t = await rowText(); if (seen[seen.length - 1] !== t) seen.push(t); };
  const bytes = randomBytes(4 * MiB);
  const trip = await roundTrip(localPort, bytes, note);
  await eventually('tunnel: with the connection open the row shows " conn" 1 and MB both ways', 30_000, async () => {
    await note();
    return /1 conn/.test(await rowText()) && /↑ \d+\.\d MB/.test(await rowText()) && /↓ \d+\.\d MB/.test(await rowText());
  }, rowText);
  check('tunnel: 4 MiB through the forward and back with equal SHA-256', trip.got === bytes.length && trip.sha256 === sha(bytes), trip.got);
  const sent = seen.map((t) => /↑ ([\d.]+ [KMG]?B)/.exec(t)?.[1]).filter(Boolean);
  check('tunnel: bytes sent rose through intermediate values', new Set(sent).size >= 3, seen);
  trip.socket.end();
  await eventually('tunnel: the connection closed, " conn" shows 0', 30_000, async () => /0 conn/.test(await rowText()), rowText);

  // The chip copies the local address.
  await clientRun.cdp.contexts()[0].grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://app.quorvane.invalid' }).catch(() => {});
  await row.locator('.chip').click();
  const copied = await row.locator('[aria-label=copied]').count();
  const clip = await page.evaluate(() => navigator.clipboard.readText()).catch((e) => `unread: ${e}`);
  check('tunnel: the chip copies "127.0.0.1:" and the port, with a check', copied === 1 && clip === `127.0.0.1:${localPort}`, [copied, clip]);
  await eventually('tunnel: the check goes after 1.5 s', 10_000, async () => (await row.locator('[aria-label=copied]').count()) === 0);

  // "Close": the row goes and the port refuses.
  await row.getByRole('button', { name: 'Close' }).click();
  await eventually('tunnel: "Close" removes the row and the local port refuses', 30_000, async () => (await rows.count()) === 0 && (await refused(localPort)));

  // A local port that something else holds.
  await fill({ local: takenPort });
  await start();
  const takenText = await alert();
  check('tunnel: a local port already taken is refused with a text, no tunnel left', Boolean(takenText) && (await rows.count()) === 0, takenText);
} catch (err) {
  failures.push(String(err));
  console.log(`FAIL ${err.stack ?? err}`);
  console.log('host quorvane.log tail:', host.log().slice(-3000));
  console.log('client quorvane.log tail:', client.log().slice(-3000));
  if (clientRun) console.log('client stderr tail:', clientRun.child.stderr.slice(-4000));
} finally {
  run.step = 'the clean-up';
  if (clientRun) await client.stop(clientRun);
  if (hostRun) await host.stop(hostRun);
  echo.close();
  squatter.close();
  await desk.stop();
  await clientDesk.stop();
}
process.exitCode = failures.length ? 1 : 0;
