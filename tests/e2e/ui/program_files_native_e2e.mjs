// The viewer's file browser inside a second program `quorvane` (its own HOME and display), where
// "This computer" is that program's own folders through its file commands, against the program
// as the host: connected by ID and PIN from the main window and admitted in the host's incoming
// dialog, the host's roots and folders beside the local ones, files of tens of MiB down into a
// local folder and up from one checked by SHA-256, empty files both ways, a download beside a
// same-named local file, and cancels that leave no partial file.
// Runs in the veth namespace of run_in_netns.sh, where both programs live.
// Usage: node program_files_native_e2e.mjs <quorvane> <pattern_window> <built interface folder>
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { hostOnDisplay, programPair, quickConnect, steps, viewerProgram } from './program_common.mjs';
import { openFileDrawer, watchTransfers } from './file_drawer.mjs';

const [program, pattern, dist] = process.argv.slice(2);
const run = steps(1_140_000);
const { check, failures, deadline, eventually } = run;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const shaOf = (file) => (existsSync(file) ? sha(readFileSync(file)) : null);
const MiB = 1 << 20;
const BIG = 24 * MiB;

// The host: its display, the pattern, and the program with its HOME in the desk's folder.
const { desk, xvfb, host } = await hostOnDisplay({ program, pattern, dist, run });
const home = realpathSync(desk.dir);
const docs = path.join(home, 'Documents');
mkdirSync(path.join(docs, 'Reports'), { recursive: true });
writeFileSync(path.join(docs, 'Reports', 'q1.txt'), 'first quarter\n');
const hostFile = (name, bytes) => {
  writeFileSync(path.join(docs, name), bytes);
  return sha(bytes);
};
const bigSha = hostFile('big.bin', randomBytes(BIG));
hostFile('empty.bin', Buffer.alloc(0));
const reportSha = hostFile('report.txt', 'the host\'s report\n');

// The viewer: a second program with a HOME of its own, whose Downloads receives and whose
// Documents sends.
const { viewerDesk, viewerXvfb, viewer } = await viewerProgram({ program, pattern, dist, run });
const viewerHome = realpathSync(viewerDesk.dir);
const downloads = path.join(viewerHome, 'Downloads');
const outbox = path.join(viewerHome, 'Documents');
mkdirSync(downloads);
mkdirSync(outbox);
const viewerFile = (name, bytes) => {
  writeFileSync(path.join(outbox, name), bytes);
  return sha(bytes);
};
const upSha = viewerFile('up.bin', randomBytes(BIG));
viewerFile('zero.bin', Buffer.alloc(0));
const oldReport = 'the viewer\'s own report\n';
writeFileSync(path.join(downloads, 'report.txt'), oldReport);

const programs = programPair(run, { desk, xvfb, host }, { viewerDesk, viewerXvfb, viewer });

try {
  const { app, page } = await programs.start();
  // The picture is not under test; WebGL on a loaded machine's software rasteriser falls behind.
  await page.evaluate(() => localStorage.setItem('quorvane_render', '2d'));

  // Quick connect by ID and PIN; the host's person admits it with file transfer on.
  const admitted = await quickConnect(run, page, app, desk, async (card) => {
    const filesSwitch = card.locator('.switches input[type=checkbox]').nth(3);
    if (!(await filesSwitch.isChecked())) await filesSwitch.click();
  });
  if (!check('files: the second program connects by ID and PIN, admitted in the host\'s dialog', admitted === 'connected', admitted)) {
    throw new Error('no session to go on with');
  }

  // The drawer from the bar's "Send", and the page's record of every state each transfer showed.
  const browser = await openFileDrawer(page, run);
  const { exactly, item, stateOf, seen, settled, percents, rising } = await watchTransfers(page, browser, run);
  const side = (pane) => {
    const at = browser.locator(`.pane.${pane}`);
    const names = () => at.locator('.entries li .name').allTextContents();
    return {
      at,
      names,
      pathBox: () => at.locator('.path-box').textContent(),
      shows: (folder, entry) => async () => (await at.locator('.path-box').textContent()) === folder && (await names()).includes(entry),
      root: (name) => at.locator('.roots button', { hasText: exactly(name) }),
      row: (name) => at.locator('.entries li', { has: page.locator('.name', { hasText: exactly(name) }) }),
      button: (label) => at.locator(`button[aria-label="${label}"]`),
    };
  };
  const remote = side('remote');
  const local = side('local');
  const actions = browser.locator('.pane-actions button');

  // Both sides: the host's home on the right; this computer's home, with its roots, on the left.
  await eventually('files: the drawer opens on the host\'s home with the channel open', 60_000, async () =>
    (await browser.locator('[data-testid=channel-badge]').textContent()) === 'Channel open' && (await remote.shows(home, 'Documents')()));
  await eventually('files: the local pane is this computer\'s home from its own commands', 30_000, async () =>
    (await local.at.locator('h3').textContent()) === 'This computer' && (await local.shows(viewerHome, 'Downloads')()));
  const texts = [...(await actions.allTextContents()), await browser.locator('footer').textContent()];
  check('files: the native kind\'s buttons and note', texts.join('|') === 'Upload →|← Download to this folder|Double-click folders to open', texts);
  const remoteRoots = await remote.at.locator('.roots button').allTextContents();
  const localRoots = await local.at.locator('.roots button').allTextContents();
  check('files: the host\'s roots are its home and Documents with the logs button; this computer\'s are its home, Documents and Downloads',
    remoteRoots.slice(0, 2).join('|') === 'Home|Documents' && remoteRoots.length === 3 && localRoots.join('|') === 'Home|Documents|Downloads',
    { remoteRoots, localRoots });
  await remote.root('Documents').click();
  await eventually('files: the host\'s Documents root lists its folder', 30_000, remote.shows(docs, 'Reports'));
  await remote.row('Reports').dblclick();
  await eventually('files: a double-clicked host folder opens', 30_000, remote.shows(path.join(docs, 'Reports'), 'q1.txt'));
  await remote.button('Up').click();
  await eventually('files: Up goes back to the host\'s parent folder', 30_000, remote.shows(docs, 'big.bin'));
  await local.row('Documents').dblclick();
  await eventually('files: a double-clicked local folder opens', 30_000, local.shows(outbox, 'up.bin'));
  await local.button('Up').click();
  await eventually('files: Up goes back to the local parent folder', 30_000, local.shows(viewerHome, 'Documents'));
  await local.root('Downloads').click();
  await eventually('files: the local Downloads root lists its folder', 30_000, local.shows(downloads, 'report.txt'));

  const speeds = (list) => list.map((t) => /% • (.+)\/s$/.exec(t)?.[1]).filter(Boolean);
  const download = async (name) => {
    await remote.row(name).click();
    await actions.nth(1).click();
  };
  const upload = async (name) => {
    await local.row(name).click();
    await actions.nth(0).click();
  };

  // Tens of MiB down into the local Downloads and up from the local Documents: the percent
  // rises, then "Completed", and the bytes are equal on both sides; `moved` gives the rate in
  // bytes a second.
  const moved = async (dir, name, landing, sha) => {
    const t0 = Date.now();
    await (dir === 'down' ? download : upload)(name);
    const what = dir === 'down' ? 'download' : 'upload';
    const state = await settled(dir, name, `the ${what} of ${name}`);
    const rate = BIG / Math.max(0.1, (Date.now() - t0) / 1000);
    const seenList = await seen(dir, name);
    check(`files: a ${BIG / MiB} MiB ${what} ${dir === 'down' ? 'into' : 'from'} a local folder rises through its percents to "Completed" with equal SHA-256`,
      state === 'Completed' && rising(seenList) && new Set(speeds(seenList)).size >= 2 && shaOf(path.join(landing, name)) === sha,
      { state, seen: seenList.slice(0, 40), sha: shaOf(path.join(landing, name)) === sha });
    return rate;
  };
  const downRate = await moved('down', 'big.bin', downloads, bigSha);
  await eventually('files: the local folder is listed again after a download', 30_000, local.shows(downloads, 'big.bin'));
  await local.root('Documents').click();
  await deadline('the local Documents', 30_000, local.shows(outbox, 'up.bin'));
  const upRate = await moved('up', 'up.bin', docs, upSha);
  await eventually('files: the host\'s folder is listed again after an upload', 30_000, remote.shows(docs, 'up.bin'));
  console.log(`rates: down ${(downRate / MiB).toFixed(1)} MiB/s, up ${(upRate / MiB).toFixed(1)} MiB/s`);

  // Empty files both ways.
  await upload('zero.bin');
  const emptyUp = await settled('up', 'zero.bin', 'the empty upload');
  check('files: an empty local file uploads as an empty file', emptyUp === 'Completed' && existsSync(path.join(docs, 'zero.bin')) &&
    statSync(path.join(docs, 'zero.bin')).size === 0, emptyUp);
  await local.root('Downloads').click();
  await deadline('the local Downloads', 30_000, local.shows(downloads, 'big.bin'));
  await download('empty.bin');
  const emptyDown = await settled('down', 'empty.bin', 'the empty download');
  check('files: an empty download lands as an empty local file', emptyDown === 'Completed' && existsSync(path.join(downloads, 'empty.bin')) &&
    statSync(path.join(downloads, 'empty.bin')).size === 0, emptyDown);

  // A name taken in the local folder: the download takes the next free one.
  await download('report.txt');
  const second = await settled('down', 'report.txt', 'the report\'s download');
  check('files: a download beside a same-named local file lands as "report (1).txt", the old file intact',
    second === 'Completed' && shaOf(path.join(downloads, 'report (1).txt')) === reportSha &&
    readFileSync(path.join(downloads, 'report.txt'), 'utf8') === oldReport, { second, files: readdirSync(downloads) });
  await eventually('files: the local listing shows both reports', 30_000, async () => {
    const listed = await local.names();
    return listed.includes('report.txt') && listed.includes('report (1).txt');
  }, local.names);

  // Cancels, with files a few seconds' worth each way so that each is still running.
  const sized = (rate) => Math.min(192, Math.max(32, Math.ceil((rate * 8) / MiB))) * MiB;
  hostFile('slow.bin', randomBytes(sized(downRate)));
  const slowUpSha = viewerFile('slow-up.bin', randomBytes(sized(upRate)));
  await remote.button('Refresh').click();
  await deadline('the large file listed on the host', 30_000, remote.shows(docs, 'slow.bin'));
  const underway = (dir, name) => async () => percents([(await stateOf(dir, name)) ?? '']).some((p) => p > 0 && p < 90);
  const partial = () => readdirSync(downloads).filter((f) => f.startsWith('slow'));
  await download('slow.bin');
  await deadline('the download underway', 120_000, async () => (await underway('down', 'slow.bin')()) && partial().length === 1)
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify([await seen('down', 'slow.bin'), partial()])}`); });
  const partSize = statSync(path.join(downloads, 'slow.bin')).size;
  await item('down', 'slow.bin').locator('button').click();
  await eventually('files: a download cancelled mid-file shows "Cancelled" and its partial local file is removed', 30_000, async () =>
    (await stateOf('down', 'slow.bin')) === 'Cancelled' && partial().length === 0, async () => [await stateOf('down', 'slow.bin'), partSize, partial()]);
  await local.root('Documents').click();
  await deadline('the local Documents with the large file', 30_000, local.shows(outbox, 'slow-up.bin'));
  await upload('slow-up.bin');
  await deadline('the upload underway', 120_000, underway('up', 'slow-up.bin'));
  await item('up', 'slow-up.bin').locator('button').click();
  const hostParts = () => readdirSync(docs).filter((f) => f.startsWith('slow-up.bin'));
  await eventually('files: an upload cancelled mid-file shows "Cancelled", leaves no file on the host and the local one intact', 30_000, async () =>
    (await stateOf('up', 'slow-up.bin')) === 'Cancelled' && hostParts().length === 0 && shaOf(path.join(outbox, 'slow-up.bin')) === slowUpSha, hostParts);
  check('files: nothing else came to the local Downloads', readdirSync(downloads).sort().join('|') === 'big.bin|empty.bin|report (1).txt|report.txt',
    readdirSync(downloads));
} catch (err) {
  programs.failed(failures, err);
} finally {
  run.step = 'the clean-up';
  await programs.stop();
}
process.exitCode = failures.length ? 1 : 0;
