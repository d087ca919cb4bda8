// The main window's connections against the program as the host, through the web-service
// stand-in in front of a real signaling server: a browser's main window connects by quick
// connect (nine digits typed with separators and the PIN) to "connected" with the host's screen
// drawn, its history goes from "In progress" to the duration, "Reconnect" asks for a code and
// "Onay İsteyerek Bağlan →" is admitted in the program's incoming dialog; a wrong code saved in
// the save dialog is refused, entered again and updated, and the card then connects without
// typing. A second program's window connects to the first, saves it with its password, and
// after its own restart connects from its book without typing.
// Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_connect_e2e.mjs <quorvane> <quorvane-signal> <pattern_window> <built interface folder>
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser } from '../chromium/chromium.mjs';
import { Desk } from '../viewer/hostdesk.mjs';
import { startXvfb, steps } from './program_common.mjs';
import { browserProfile, connections, grouped, render, serviceDesk } from './main_window.mjs';

const [program, signalProgram, pattern, dist] = process.argv.slice(2);
const run = steps(780_000);
const { check, failures, deadline, eventually } = run;
const password = 'Garden-Gate-42';

const { desk, signal, service, signalUrl, program: makeProgram } = await serviceDesk({ signalProgram, pattern, dist, run });
const host = makeProgram(program, desk);
// With an unattended password the host admits "pin" and "unattended" at once; "prompt" still asks.
writeFileSync(path.join(host.data, 'identity.json'),
  JSON.stringify({ device_id: desk.deviceId, pin: desk.pin, unattended_password: password, device_key: '00112233445566778899aabbccddeeff' }));
const clientDesk = new Desk({ pattern }, { deviceId: '987654321', pin: 'mn4p7q' });
await startXvfb(clientDesk);
const client = makeProgram(program, clientDesk);

let hostRun;
let clientRun;
let browser;
run.stopAll = () => {
  for (const r of [hostRun, clientRun]) r?.child.proc.kill('SIGKILL');
  for (const c of [signal, desk.pattern]) c?.proc.kill('SIGKILL');
  desk.xvfb?.kill('SIGKILL');
  clientDesk.xvfb?.kill('SIGKILL');
};
const { settled, requests, lastRequest, disconnect, connectCard, saveWith, pictureMatches } = connections({ run, desk, host, hostRun: () => hostRun });

try {
  hostRun = await host.start('the host');
  hostRun.app.setDefaultTimeout(90_000);
  const hostName = await deadline('the host\'s name on its home screen', 90_000, async () =>
    (await hostRun.app.locator('.this-computer .hostname').textContent().catch(() => '')).trim());

  browser = await launchBrowser({ webrtc: true });
  const page = await browserProfile(browser, service, signalUrl);

  // Quick connect: nine digits with separators and the PIN.
  await page.locator('.sidebar li button').nth(2).click();
  const idField = page.getByPlaceholder('492 819 023');
  await idField.pressSequentially(`${desk.deviceId.slice(0, 3)}-${desk.deviceId.slice(3, 6)}.${desk.deviceId.slice(6)}7`);
  const shownId = await idField.inputValue();
  await page.getByPlaceholder('Security PIN / Unattended Password (Optional)').fill(desk.pin);
  let before = requests().length;
  await page.locator('.quick-connect button[type=submit]').click();
  const quick = await settled('quick connect settling', page);
  check('quick connect: separators typed, three groups shown, "connected"', quick === 'connected' && shownId === grouped(desk.deviceId), [quick, shownId]);
  check('quick connect: the host took the typed PIN', /auth=pin\)/.test(await lastRequest(before)), requests().at(-1));
  await pictureMatches('quick connect: the picture is the host\'s screen', page);
  const history = () => page.evaluate(() => JSON.parse(localStorage.getItem('remote_history_v2') ?? '[]'));
  const open = (await history())[0];
  check('history: the open connection reads "In progress" with the host\'s OS and name', open?.duration === 'In progress' && open.deviceId === desk.deviceId &&
    open.os === 'linux' && open.name === hostName, open);
  await disconnect(page);
  await page.locator('.sidebar li button').nth(6).click();
  const row = page.getByRole('row').filter({ hasText: grouped(desk.deviceId) }).first();
  await eventually('history: the ended connection shows its duration', 10_000, async () => /^(\d+h \d+m|(\d+m )?\d+s)$/.test((await row.getByRole('cell').nth(3).textContent()) ?? ''),
    async () => row.textContent().catch(() => null));

  // "Reconnect": no code typed or saved, so the code dialog asks; the host's person decides.
  await row.getByRole('button', { name: 'Reconnect' }).click();
  const ask = page.getByRole('dialog', { name: 'Enter Session PIN or Unattended Password' });
  await ask.waitFor();
  before = requests().length;
  await ask.getByRole('button', { name: 'Onay İsteyerek Bağlan →' }).click();
  await deadline('the program\'s incoming dialog', 120_000, async () => (await hostRun.app.locator('.card.incoming').count()) === 1);
  const prompted = await settled('the prompt admitted', page, { accept: true });
  check('reconnect: "Onay İsteyerek Bağlan →" is admitted in the program\'s incoming dialog', prompted === 'connected' && /auth=prompt\)/.test(await lastRequest(before)),
    [prompted, requests().at(-1)]);

  // The save dialog keeps a wrong password; the card's start is refused and the code entered again.
  await saveWith(page, 'Wrong-Guess-1');
  await disconnect(page);
  before = requests().length;
  await connectCard(page, hostName);
  const wrong = await settled('the wrong saved code', page);
  const alert = page.locator('.auth-failure');
  check('saved code: a wrong one is refused with "Wrong PIN or password"', wrong === 'failed' && /auth=unattended\)/.test(await lastRequest(before)) &&
    (await alert.locator('h2').textContent().catch(() => null)) === 'Wrong PIN or password', [wrong, requests().at(-1)]);
  await alert.getByRole('button', { name: 'Enter code again' }).click();
  const entry = page.locator('form.code-entry');
  await entry.locator('input[type=password]').fill(password);
  const update = entry.getByLabel('Update the saved code');
  check('code entry: it offers to update the saved code, checked', await update.isChecked().catch(() => false), null);
  before = requests().length;
  await entry.locator('button[type=submit]').click();
  const entered = await settled('the entered code', page);
  check('code entry: the password typed opens', entered === 'connected' && /auth=unattended\)/.test(await lastRequest(before)), [entered, requests().at(-1)]);
  await disconnect(page);
  before = requests().length;
  await connectCard(page, hostName);
  const again = await settled('the card with the updated code', page);
  check('saved code: the updated one is kept and the card connects without typing or a dialog', again === 'connected' &&
    /auth=unattended\)/.test(await lastRequest(before)) && (await hostRun.app.locator('.card.incoming').count()) === 0, [again, requests().at(-1)]);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  check('saved code: local storage holds no code', !stored.includes(password) && !stored.includes('Wrong-Guess-1') && !stored.includes(desk.pin), null);
  await disconnect(page);
  await page.context().close();

  // The second program's window as the viewer: quick connect, saved with the password.
  clientRun = await client.start('the viewer program');
  let viewer = clientRun.app;
  viewer.setDefaultTimeout(90_000);
  await viewer.evaluate((r) => localStorage.setItem('quorvane_render', r), render);
  await viewer.locator('.sidebar li button').nth(2).click();
  await viewer.getByPlaceholder('492 819 023').fill(desk.deviceId);
  await viewer.getByPlaceholder('Security PIN / Unattended Password (Optional)').fill(desk.pin);
  before = requests().length;
  await viewer.locator('.quick-connect button[type=submit]').click();
  const fromProgram = await settled('the second program connecting', viewer);
  const asked = await lastRequest(before);
  check('second program: its window connects to the first, named by its own identity', fromProgram === 'connected' &&
    asked.includes(`${hostName} (${grouped(clientDesk.deviceId)}) (viewer-`) && /auth=pin\)/.test(asked), [fromProgram, asked]);
  await pictureMatches('second program: the picture is the host\'s screen', viewer);
  await saveWith(viewer, password);
  await disconnect(viewer);

  // Its book and the sealed code outlive a restart of the program.
  await client.stop(clientRun);
  clientRun = await client.start('the viewer program again');
  viewer = clientRun.app;
  viewer.setDefaultTimeout(90_000);
  await viewer.evaluate((r) => localStorage.setItem('quorvane_render', r), render);
  await viewer.locator('.sidebar li button').nth(1).click();
  await eventually('second program: the saved computer is in its book after a restart', 90_000, async () =>
    (await viewer.getByTestId('book-card').filter({ hasText: hostName }).count()) === 1);
  before = requests().length;
  await connectCard(viewer, hostName);
  const restored = await settled('the second program from its book', viewer);
  check('second program: after a restart its card connects with the saved password, nothing typed', restored === 'connected' &&
    /auth=unattended\)/.test(await lastRequest(before)), [restored, requests().at(-1)]);
  await disconnect(viewer);

  const where = {
    'host quorvane.log': host.log(), 'viewer quorvane.log': client.log(),
    'host.log': [host, client].map((h) => (existsSync(path.join(h.data, 'host.log')) ? readFileSync(path.join(h.data, 'host.log'), 'utf8') : '')).join('\n'),
    console: [...host.consoleLines, ...client.consoleLines].join('\n'),
  };
  const hits = Object.entries(where).flatMap(([w, text]) => [desk.pin, password, 'Wrong-Guess-1'].filter((v) => text.includes(v)).map((v) => `${v} in ${w}`));
  check('no PIN or password in the logs or the consoles', hits.length === 0, hits);
} catch (err) {
  host.failed(failures, err, hostRun);
  console.log('viewer quorvane.log tail:', client.log().slice(-2000));
} finally {
  run.step = 'the clean-up';
  await Promise.race([browser?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  if (clientRun) await client.stop(clientRun);
  if (hostRun) await host.stop(hostRun);
  await signal.stop();
  await service.close();
  await desk.stop();
  await clientDesk.stop();
}
process.exitCode = failures.length ? 1 : 0;
