// The viewer's file browser in headless Chromium, as a person uses it in an ordinary browser
// (the file picker, and the browser's own download folder), against the program `quorvane` as
// the host, admitted in its incoming dialog: the host's roots and folders, its logs, folders made
// and deleted, files both ways checked by SHA-256, cancels, the host's refusals, the right to
// files taken away from the host's bar mid-transfer, the phone layout with its breadcrumb and
// transfer drawer, and the host ending the session mid-file.
// Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_files_e2e.mjs <quorvane> <pattern_window> <built interface folder>
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchPersistent } from '../chromium/chromium.mjs';
import { hostOnDisplay, steps, viewerPage } from './program_common.mjs';
import { openFileDrawer, watchTransfers } from './file_drawer.mjs';
import { finished, servePage, viewerDriver } from '../viewer/page_driver.mjs';

const [program, pattern, dist] = process.argv.slice(2);
const run = steps(780_000);
const { check, failures, deadline, eventually } = run;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const shaOf = (file) => (existsSync(file) ? sha(readFileSync(file)) : null);
const MiB = 1 << 20;

// The host: its display, the pattern, and the program with its HOME in the desk's folder.
const { desk, xvfb, host } = await hostOnDisplay({ program, pattern, dist, run });
const home = realpathSync(desk.dir);
const docs = path.join(home, 'Documents');
const hostFile = (name, bytes) => {
  writeFileSync(path.join(docs, name), bytes);
  return sha(bytes);
};
mkdirSync(path.join(docs, 'Reports'), { recursive: true });
mkdirSync(path.join(docs, 'full'));
writeFileSync(path.join(docs, 'Reports', 'q1.txt'), 'first quarter\n');
writeFileSync(path.join(docs, 'full', 'keep.txt'), 'kept\n');
const bigSha = hostFile('big.bin', randomBytes(6 * MiB));
hostFile('empty.bin', Buffer.alloc(0));
const reportSha = hostFile('report.txt', 'the host\'s report\n');
execFileSync('mkfifo', [path.join(docs, 'pipe')]);

// The viewer's computer: files to send, and a browser profile whose download folder is ours.
const viewerDir = mkdtempSync(path.join(tmpdir(), 'tq-files-viewer-'));
const downloads = path.join(viewerDir, 'downloads');
const outbox = path.join(viewerDir, 'outbox');
mkdirSync(downloads);
mkdirSync(outbox);
const viewerFile = (name, bytes) => {
  writeFileSync(path.join(outbox, name), bytes);
  return { file: path.join(outbox, name), sha256: sha(bytes) };
};
const up = viewerFile('up.bin', randomBytes(6 * MiB));
const zero = viewerFile('zero.bin', Buffer.alloc(0));
const folderNamed = viewerFile('full', randomBytes(1024));
const five = [1, 2, 3, 4, 5].map((n) => viewerFile(`m${n}.bin`, randomBytes(256 * 1024)));
const oldReport = 'the viewer\'s own report\n';
writeFileSync(path.join(downloads, 'report.txt'), oldReport);
const profile = path.join(viewerDir, 'profile');
mkdirSync(path.join(profile, 'Default'), { recursive: true });
writeFileSync(path.join(profile, 'Default', 'Preferences'),
  JSON.stringify({ download: { default_directory: downloads, prompt_for_download: false, directory_upgrade: true } }));

const { server: pages, origin } = await servePage(await viewerPage('viewer'));
let program1;
let context;
run.stopAll = () => { program1?.child.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); xvfb.kill('SIGKILL'); };
try {
  program1 = await host.start('the host');
  const app = program1.app;
  context = await launchPersistent(profile, { webrtc: true });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(`${origin}/`);
  // Downloads as the browser makes them for a person: into its download folder, by the page's
  // name, a taken name made free by the browser.
  await (await context.newCDPSession(page)).send('Browser.setDownloadBehavior', { behavior: 'default' });
  const d = viewerDriver(page, run);

  // Admitted in the host's dialog with files on.
  await d.open({ targetId: desk.deviceId, callerName: 'File Viewer', lang: 'default' });
  const card = app.locator('.card.incoming');
  await card.waitFor({ timeout: 120_000 });
  const filesSwitch = card.locator('.switches input[type=checkbox]').nth(3);
  if (!(await filesSwitch.isChecked())) await filesSwitch.click();
  await card.locator('footer button.primary').click();
  const s = await d.until((x) => (x.phase === 'connected' && x.permissions.file_transfer) || finished(x), 'the admission');
  if (!check('files: admitted in the host\'s dialog with file transfer', s.phase === 'connected' && s.permissions.file_transfer, [s.phase, s.status])) {
    throw new Error('no session to go on with');
  }
  const tr = await page.evaluate(() => window.viewer.texts('tr', ['session.send_files', 'files.title', 'files.quorvane_logs', 'files.transfers']));

  // The drawer from the bar's "Send", and the page's record of every state each transfer showed.
  const browser = await openFileDrawer(page, run);
  const { exactly, item, stateOf, seen, settled, percents, rising } = await watchTransfers(page, browser, run);
  const remote = browser.locator('.pane.remote');
  const pathBox = () => remote.locator('.path-box').textContent();
  const names = () => remote.locator('.entries li .name').allTextContents();
  const alertText = () => remote.locator('[role=alert]').textContent({ timeout: 1000 }).catch(() => null);
  const shows = (folder, entry) => async () => (await pathBox()) === folder && (await names()).includes(entry);
  const button = (label) => remote.locator(`button[aria-label="${label}"]`);
  const row = (name) => remote.locator('.entries li', { has: page.locator('.name', { hasText: exactly(name) }) });
  const hostName = (await remote.locator('h3').textContent()).trim();

  await eventually('files: the drawer opens on the host\'s home with the channel open and the host\'s name', 30_000, async () =>
    (await browser.locator('[data-testid=channel-badge]').textContent()) === 'Channel open' && (await shows(home, 'Documents')()) &&
    hostName.length > 0 && (await browser.locator('h2').first().textContent()) === tr['files.title']);
  const roots = await remote.locator('.roots button').allTextContents();
  check('files: the roots are the home and its Documents, with the logs button', roots.join('|') === `Home|Documents|${tr['files.quorvane_logs']}`, roots);

  // Folders: a root, a folder opened, Up, the logs.
  await remote.locator('.roots button', { hasText: /^Documents$/ }).click();
  await eventually('files: the Documents root lists its folder', 30_000, shows(docs, 'Reports'));
  await row('Reports').dblclick();
  await eventually('files: a double-clicked folder opens', 30_000, shows(path.join(docs, 'Reports'), 'q1.txt'));
  await button('Up').click();
  await eventually('files: Up goes back to the parent', 30_000, shows(docs, 'full'));
  await remote.locator('.roots button', { hasText: tr['files.quorvane_logs'] }).click();
  await eventually('files: the logs button lists the host\'s logs', 30_000, shows(path.join(home, '.quorvane', 'logs'), 'quorvane.log'));
  await page.evaluate(() => window.viewer.language('en'));
  await eventually('files: in English the title and the logs button', 10_000, async () =>
    (await browser.locator('h2').first().textContent()) === 'File Transfer' && (await remote.locator('.roots button').last().textContent()) === 'Quorvane logs');
  await page.evaluate(() => window.viewer.language('default'));
  await remote.locator('.roots button', { hasText: /^Documents$/ }).click();
  await deadline('Documents again', 30_000, shows(docs, 'full'));

  // Folders made and deleted, answered by the host's listing; the host's refusals in the pane.
  // The dialog holds the click until it is answered.
  const prompted = async (answer, click) => {
    let message = null;
    page.once('dialog', (shown) => {
      message = shown.message();
      void shown.accept(answer);
    });
    await click();
    return message;
  };
  // German: its own title, and the prompt it has no text for in English.
  await page.evaluate(() => window.viewer.language('de'));
  const de = await page.evaluate(() => window.viewer.texts('de', ['files.title', 'files.quorvane_logs']));
  await eventually(`files: in German the title "${de['files.title']}" and the logs button "${de['files.quorvane_logs']}"`, 10_000, async () =>
    (await browser.locator('h2').first().textContent()) === de['files.title'] && de['files.title'] !== 'File Transfer' &&
    (await remote.locator('.roots button').last().textContent()) === de['files.quorvane_logs']);
  const germanPrompt = await prompted(undefined, () => button('New folder').click());
  check('files: in German a text only Turkish and English hold shows English: "New folder name"', germanPrompt === 'New folder name', germanPrompt);
  await page.evaluate(() => window.viewer.language('default'));
  await prompted('fresh', () => button('New folder').click());
  await eventually('files: a new folder shows in the host\'s listing and on its disk', 30_000, async () =>
    (await shows(docs, 'fresh')()) && existsSync(path.join(docs, 'fresh')));
  await row('fresh').click();
  const question = await prompted(undefined, () => button('Delete').click());
  check('files: the delete asks with the name and the host\'s name', question === `Delete "fresh" on ${hostName}?`, question);
  await eventually('files: the deleted folder leaves the listing and the disk', 30_000, async () =>
    (await pathBox()) === docs && !(await names()).includes('fresh') && !existsSync(path.join(docs, 'fresh')));
  for (const [name, text] of [['.x', 'Hidden files and folders are not shared'], ['..', 'Paths may not contain \'..\'']]) {
    await prompted(name, () => button('New folder').click());
    await eventually(`files: a new folder "${name}" is refused: "${text}"`, 30_000, async () => (await alertText()) === text, alertText);
    await button('Refresh').click();
    await deadline('the listing again', 30_000, shows(docs, 'full'));
  }
  check('files: no hidden folder was made', !existsSync(path.join(docs, '.x')), readdirSync(docs));
  await row('full').click();
  await prompted(undefined, () => button('Delete').click());
  await eventually('files: a folder with files is not deleted, the host\'s text shows', 30_000, async () =>
    /not empty/i.test((await alertText()) ?? '') && existsSync(path.join(docs, 'full', 'keep.txt')), alertText);
  await button('Refresh').click();
  await deadline('the listing again', 30_000, shows(docs, 'full'));

  const download = async (name) => {
    await row(name).click();
    // A save into the browser's folder may look like a navigation; nothing here waits for one.
    await browser.locator('.pane-actions button').nth(1).click({ noWaitAfter: true });
  };
  const send = async (files) => {
    const chooser = page.waitForEvent('filechooser');
    await browser.locator('.pane-actions button').nth(0).click();
    await (await chooser).setFiles(files);
  };
  const landed = (name) => deadline(`${name} in the download folder`, 60_000, async () => {
    const left = readdirSync(downloads);
    return left.includes(name) && !left.some((f) => f.endsWith('.crdownload')) ? path.join(downloads, name) : null;
  }).catch(() => null);

  // A few MiB down and up: the percent rises, then "Completed", and the bytes are equal.
  let t0 = Date.now();
  await download('big.bin');
  const bigState = await settled('down', 'big.bin', 'the download of big.bin');
  const downRate = (6 * MiB) / Math.max(0.1, (Date.now() - t0) / 1000);
  const bigFile = bigState === 'Completed' ? await landed('big.bin') : null;
  check('files: a 6 MiB download rises through its percents to "Completed" with equal SHA-256',
    bigState === 'Completed' && rising(await seen('down', 'big.bin')) && shaOf(bigFile) === bigSha,
    { bigState, seen: await seen('down', 'big.bin'), landed: bigFile && shaOf(bigFile) === bigSha });
  t0 = Date.now();
  await send([up.file]);
  const upState = await settled('up', 'up.bin', 'the upload of up.bin');
  const upRate = (6 * MiB) / Math.max(0.1, (Date.now() - t0) / 1000);
  check('files: a 6 MiB upload rises through its percents to "Completed" with equal SHA-256',
    upState === 'Completed' && rising(await seen('up', 'up.bin')) && shaOf(path.join(docs, 'up.bin')) === up.sha256,
    { upState, seen: await seen('up', 'up.bin') });
  await eventually('files: the folder is listed again after an upload', 30_000, shows(docs, 'up.bin'));
  console.log(`rates: down ${(downRate / MiB).toFixed(1)} MiB/s, up ${(upRate / MiB).toFixed(1)} MiB/s`);

  // Empty files both ways; a name taken in the download folder.
  await download('empty.bin');
  const emptyDown = (await settled('down', 'empty.bin', 'the empty download')) === 'Completed' ? await landed('empty.bin') : null;
  check('files: an empty download lands as an empty file', emptyDown !== null && statSync(emptyDown).size === 0, emptyDown);
  await send([zero.file]);
  const emptyUp = await settled('up', 'zero.bin', 'the empty upload');
  check('files: an empty upload lands as an empty file', emptyUp === 'Completed' && existsSync(path.join(docs, 'zero.bin')) &&
    statSync(path.join(docs, 'zero.bin')).size === 0, emptyUp);
  await download('report.txt');
  const second = (await settled('down', 'report.txt', 'the report\'s download')) === 'Completed' ? await landed('report (1).txt') : null;
  check('files: a download beside a same-named file lands as "report (1).txt", the old file intact',
    shaOf(second) === reportSha && readFileSync(path.join(downloads, 'report.txt'), 'utf8') === oldReport, readdirSync(downloads));

  // Large files for the cases that need a transfer still running: a few seconds' worth each way.
  const sized = (rate) => Math.min(192, Math.max(16, Math.ceil((rate * 6) / MiB))) * MiB;
  hostFile('slow.bin', randomBytes(sized(downRate)));
  const slowUp = viewerFile('slow-up.bin', randomBytes(sized(upRate)));
  await button('Refresh').click();
  await deadline('the large file listed', 30_000, shows(docs, 'slow.bin'));
  const underway = (dir, name) => async () => percents([(await stateOf(dir, name)) ?? '']).some((p) => p > 0 && p < 100);

  // Cancels: the upload's part file goes from the host, a download never lands.
  await send([slowUp.file]);
  await deadline('the upload underway', 60_000, underway('up', 'slow-up.bin'));
  await item('up', 'slow-up.bin').locator('button').click();
  const partFiles = () => readdirSync(docs).filter((f) => f.startsWith('slow-up.bin'));
  await eventually('files: a cancelled upload shows "Cancelled" and leaves no file on the host', 30_000, async () =>
    (await stateOf('up', 'slow-up.bin')) === 'Cancelled' && partFiles().length === 0, partFiles);
  await download('slow.bin');
  await deadline('the download underway', 60_000, underway('down', 'slow.bin')).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await seen('down', 'slow.bin'))}`);
  });
  await item('down', 'slow.bin').locator('button').click();
  check('files: a cancelled download shows "Cancelled"', (await settled('down', 'slow.bin', 'the cancel')) === 'Cancelled', await stateOf('down', 'slow.bin'));

  // The host's refusals, each with its text in the list.
  await send([folderNamed.file]);
  const onFolder = await settled('up', 'full', 'the upload onto a folder');
  check('files: an upload onto a folder\'s name: "A folder with that name exists"', onFolder === 'A folder with that name exists' &&
    statSync(path.join(docs, 'full')).isDirectory(), onFolder);
  await send(five.map((f) => f.file));
  const fifth = [];
  for (const n of [1, 2, 3, 4, 5]) fifth.push(await settled('up', `m${n}.bin`, `the upload m${n}.bin`));
  check('files: a fifth upload at once: "Too many uploads at once", the four others complete',
    fifth.join('|') === 'Completed|Completed|Completed|Completed|Too many uploads at once' &&
    [1, 2, 3, 4].every((n) => shaOf(path.join(docs, `m${n}.bin`)) === five[n - 1].sha256) && !existsSync(path.join(docs, 'm5.bin')), fifth);
  await download('pipe');
  const fifo = await settled('down', 'pipe', 'the FIFO\'s download');
  check('files: a FIFO: "Only regular files can be downloaded"', fifo === 'Only regular files can be downloaded', fifo);
  const cancelledLanded = readdirSync(downloads).filter((f) => f.startsWith('slow') || f.startsWith('pipe'));
  check('files: neither the cancelled download nor the refused one landed', cancelledLanded.length === 0, readdirSync(downloads));

  // The host takes file transfer away on its bar while a file goes each way.
  const bar = app.locator('aside.session-bar');
  const filesButton = bar.locator('button').nth(2);
  const badge = () => browser.locator('[data-testid=channel-badge]').textContent();
  const bothWays = async () => {
    await send([slowUp.file]);
    await download('slow.bin');
    await deadline('both transfers underway', 60_000, async () => (await underway('up', 'slow-up.bin')()) && (await underway('down', 'slow.bin')()));
  };
  await bothWays();
  await filesButton.click();
  const refused = 'File transfer is not permitted by the host';
  await eventually('files: taken away mid-transfer, both transfers fail "File transfer is not permitted by the host"', 30_000, async () =>
    (await stateOf('up', 'slow-up.bin')) === refused && (await stateOf('down', 'slow.bin')) === refused,
  async () => [await stateOf('up', 'slow-up.bin'), await stateOf('down', 'slow.bin')]);
  await eventually('files: the badge reads "Blocked by host" and the pane says why', 30_000, async () =>
    (await badge()) === 'Blocked by host' && (await remote.locator('.notice').textContent().catch(() => '')) === 'The host has not allowed file transfer for this session.');
  await filesButton.click();
  // A grant refused as the viewer's (a press on the host within the last second) springs back.
  await deadline('file transfer given back', 60_000, async () => {
    if ((await d.state()).permissions.file_transfer) return true;
    if ((await filesButton.getAttribute('aria-pressed')) === 'false') await filesButton.click();
    return false;
  });
  await eventually('files: given back, the channel is open again', 30_000, async () => (await badge()) === 'Channel open' && (await shows(home, 'Documents')()));
  await remote.locator('.roots button', { hasText: /^Documents$/ }).click();
  await deadline('Documents again', 30_000, shows(docs, 'slow.bin'));

  // The phone layout (the page's root marked "data-phone", then a phone's window): the host's
  // side alone under its title; a breadcrumb from the host's name; the roots and the logs at the
  // top; a ".." row; one tap opens a folder, or selects and unselects a file; the bar's "Send",
  // "Get", new folder, delete and refresh; the transfer drawer, which opens by itself while a
  // transfer runs and counts running and all items.
  await page.evaluate(() => document.documentElement.setAttribute('data-phone', ''));
  await page.setViewportSize({ width: 412, height: 860 });
  const phone = page.locator('.session-files .file-browser.narrow');
  const crumbs = () => phone.locator('.breadcrumb button').allTextContents();
  const phoneNames = () => phone.locator('.entries li .name').allTextContents();
  const phoneRow = (name) => phone.locator('.entries li', { has: page.locator('.name', { hasText: exactly(name) }) });
  const barButton = (label) => phone.locator('.narrow-bar button', { hasText: exactly(label) });
  const barIcon = (label) => phone.locator(`.narrow-bar button[aria-label="${label}"]`);
  const trail = (folder) => [hostName, ...folder.split('/').filter((p) => p !== '')].join(' › ');
  const phoneShows = (folder, entry) => async () => (await crumbs()).join(' › ') === trail(folder) && (await phoneNames()).includes(entry);
  const toggle = phone.locator('.transfer-drawer-toggle');
  const count = () => phone.locator('[data-testid=transfer-count]').textContent();
  const phoneAlert = () => phone.locator('[role=alert]').textContent({ timeout: 1000 }).catch(() => null);
  await eventually('files (phone): the host\'s side alone under the title, no local pane', 30_000, async () =>
    (await phone.count()) === 1 && (await phone.locator('h2').textContent()) === tr['files.title'] && (await phone.locator('.pane').count()) === 0);
  await phone.locator('.breadcrumb button').first().click();
  await eventually('files (phone): the breadcrumb\'s host name opens the home, with the roots and the logs and no ".." row', 30_000, async () =>
    (await phoneShows(home, 'Documents')()) && !(await phoneNames()).includes('..') &&
    (await phone.locator('.roots button').allTextContents()).join('|') === `Home|Documents|${tr['files.quorvane_logs']}`);
  await phone.locator('.roots button', { hasText: tr['files.quorvane_logs'] }).click();
  await eventually('files (phone): the logs button lists the host\'s logs', 30_000, phoneShows(path.join(home, '.quorvane', 'logs'), 'quorvane.log'));
  await phone.locator('.breadcrumb button').first().click();
  await deadline('the home again', 30_000, phoneShows(home, 'Documents'));
  await phoneRow('Documents').click();
  await eventually('files (phone): one tap opens a folder, with a ".." row and no roots', 30_000, async () =>
    (await phoneShows(docs, 'Reports')()) && (await phoneNames())[0] === '..' && (await phone.locator('.roots').count()) === 0);
  await phoneRow('Reports').click();
  await deadline('Reports', 30_000, phoneShows(path.join(docs, 'Reports'), 'q1.txt'));
  await phone.locator('.breadcrumb button', { hasText: exactly('Documents') }).click();
  await eventually('files (phone): a breadcrumb goes back to its folder', 30_000, phoneShows(docs, 'Reports'));
  await phoneRow('Reports').click();
  await deadline('Reports again', 30_000, phoneShows(path.join(docs, 'Reports'), 'q1.txt'));
  await phoneRow('..').click();
  await eventually('files (phone): the ".." row goes to the parent', 30_000, phoneShows(docs, 'Reports'));

  // Files: a tap selects, a second unselects; "Get" and "Send" in the drawer with their texts.
  const fileTexts = await page.evaluate(() => window.viewer.texts('tr', ['files.send', 'files.get', 'files.done', 'files.cancelled', 'files.transfers']));
  const textOr = (key, english) => (fileTexts[key] === key ? english : fileTexts[key]);
  const selected = (name) => phoneRow(name).getAttribute('aria-selected');
  await phoneRow('report.txt').click();
  const once = await selected('report.txt');
  const getOnce = await barButton(textOr('files.get', 'Get')).isEnabled();
  await phoneRow('report.txt').click();
  check('files (phone): a tap selects a file and enables "Get", a second tap unselects it',
    once === 'true' && getOnce && (await selected('report.txt')) === 'false' && !(await barButton(textOr('files.get', 'Get')).isEnabled()),
    { once, getOnce, after: await selected('report.txt') });
  const idleCount = (await count()).trim();
  check('files (phone): with nothing running the drawer is closed and counts the items',
    /^\d+$/.test(idleCount) && (await toggle.getAttribute('aria-expanded')) === 'false' && (await phone.locator('.transfers').count()) === 0 &&
    (await toggle.textContent()).startsWith(textOr('files.transfers', 'Transfers')), { idleCount, toggle: await toggle.textContent() });
  const items = Number(idleCount);
  // The page records what the drawer shows as it changes, so a poll slowed by a loaded machine
  // cannot miss the running transfer.
  await page.evaluate(() => {
    window.drawerSeen = [];
    const note = () => {
      const root = document.querySelector('.session-files .file-browser.narrow');
      if (!root) return;
      const entry = [
        root.querySelector('.transfer-drawer-toggle')?.getAttribute('aria-expanded') ?? null,
        root.querySelector('[data-testid=transfer-count]')?.textContent.trim() ?? null,
        [...root.querySelectorAll('.transfers li[data-status]')]
          .find((li) => li.querySelector('.direction').textContent === '↓' && li.querySelector('.name').textContent === 'slow.bin')
          ?.querySelector('.state').textContent.trim() ?? null,
      ];
      const last = window.drawerSeen[window.drawerSeen.length - 1];
      if (!last || last.some((v, i) => v !== entry[i])) window.drawerSeen.push(entry);
    };
    new MutationObserver(note).observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['aria-expanded'] });
  });
  const drawerSeen = () => page.evaluate(() => window.drawerSeen);
  await phoneRow('slow.bin').click();
  await barButton(textOr('files.get', 'Get')).click({ noWaitAfter: true });
  await eventually('files (phone): a running transfer opens the drawer by itself, counted as running/all', 60_000, async () =>
    (await drawerSeen()).some(([expanded, shown, state]) =>
      expanded === 'true' && shown === `1/${items + 1}` && percents([state ?? '']).some((p) => p > 0 && p < 100)),
  async () => (await drawerSeen()).slice(-12));
  await item('down', 'slow.bin').locator('button').click();
  await eventually(`files (phone): cancelled from the drawer ("${textOr('files.cancelled', 'Cancelled')}"), it closes by itself and counts all items`, 60_000, async () =>
    (await toggle.getAttribute('aria-expanded')) === 'false' && (await count()).trim() === `${items + 1}`,
  async () => [await toggle.getAttribute('aria-expanded'), await count()]);
  const phoneFile = viewerFile('phone.txt', 'sent from a phone\n');
  const chooser = page.waitForEvent('filechooser');
  await barButton(textOr('files.send', 'Send')).click();
  await (await chooser).setFiles([phoneFile.file]);
  await eventually('files (phone): "Send" uploads the picked file, listed again on the host', 120_000, async () =>
    (await phoneShows(docs, 'phone.txt')()) && shaOf(path.join(docs, 'phone.txt')) === phoneFile.sha256);
  await deadline('the drawer closed again', 30_000, async () => (await toggle.getAttribute('aria-expanded')) === 'false');
  await toggle.click();
  check(`files (phone): the drawer opened by hand shows "${textOr('files.done', 'Done')}" and "${textOr('files.cancelled', 'Cancelled')}", all items listed`,
    (await stateOf('up', 'phone.txt')) === textOr('files.done', 'Done') && (await stateOf('down', 'slow.bin')) === textOr('files.cancelled', 'Cancelled') &&
    (await phone.locator('.transfers li').count()) === Math.min(50, items + 2), [await stateOf('up', 'phone.txt'), await stateOf('down', 'slow.bin')]);
  await toggle.click();
  await phoneRow('phone.txt').click();
  const phoneQuestion = await prompted(undefined, () => barIcon('Delete').click());
  await eventually('files (phone): the bar\'s delete asks, and the host\'s listing and disk lose the file', 30_000, async () =>
    phoneQuestion === `Delete "phone.txt" on ${hostName}?` && (await phoneShows(docs, 'Reports')()) &&
    !(await phoneNames()).includes('phone.txt') && !existsSync(path.join(docs, 'phone.txt')), () => phoneQuestion);
  await prompted('tapped', () => barIcon('New folder').click());
  await eventually('files (phone): the bar\'s new folder shows in the host\'s listing', 30_000, async () =>
    (await phoneShows(docs, 'tapped')()) && existsSync(path.join(docs, 'tapped')) && statSync(path.join(docs, 'tapped')).isDirectory());
  await prompted('.phone', () => barIcon('New folder').click());
  await eventually('files (phone): a refusal shows the host\'s text', 30_000, async () =>
    (await phoneAlert()) === 'Hidden files and folders are not shared', phoneAlert);
  await barIcon('Refresh').click();
  await eventually('files (phone): refresh lists the folder again', 30_000, phoneShows(docs, 'tapped'));

  // Back to the wide layout for the rest.
  await page.evaluate(() => document.documentElement.removeAttribute('data-phone'));
  await page.setViewportSize({ width: 1280, height: 720 });
  await remote.waitFor({ timeout: 30_000 });
  await remote.locator('.roots button', { hasText: /^Documents$/ }).click();
  await deadline('Documents in the wide layout', 30_000, shows(docs, 'slow.bin'));

  // The host ends the session while a file goes each way.
  await bothWays();
  await bar.locator('button.danger').click();
  await eventually('files: the host ending the session mid-file fails both with "Connection closed"', 30_000, async () =>
    (await stateOf('up', 'slow-up.bin')) === 'Connection closed' && (await stateOf('down', 'slow.bin')) === 'Connection closed',
  async () => [await stateOf('up', 'slow-up.bin'), await stateOf('down', 'slow.bin'), (await d.state()).phase]);
} catch (err) {
  host.failed(failures, err, program1);
} finally {
  run.step = 'the clean-up';
  await Promise.race([context?.close(), new Promise((r) => setTimeout(r, 30_000))]);
  pages.close();
  if (program1) await host.stop(program1);
  await desk.stop();
  rmSync(viewerDir, { recursive: true, force: true });
}
process.exitCode = failures.length ? 1 : 0;
