// The viewer's signaling client and session in headless Chromium, through the real embedded
// signaling server, inside the network namespace the test runs in (only lo).
// Usage: node viewer_session_e2e.mjs <quorvane-signal binary>
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../chromium/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '../../../desktop/ui');
const [signalBinary] = process.argv.slice(2);
const url = 'ws://127.0.0.1:3000/ws';

const esbuild = createRequire(path.join(ui, 'package.json'))('esbuild');
const bundle = await esbuild.build({
  entryPoints: [path.join(here, 'page.ts')], bundle: true, write: false, format: 'iife',
  target: 'es2022', nodePaths: [path.join(ui, 'node_modules')], logLevel: 'error',
  define: { 'import.meta.env': '{}' },
});
const script = bundle.outputFiles[0].text;

// The embedded signaling server on port 3000; resolves once it answers.
async function startSignaling() {
  const child = spawn(signalBinary, [], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((_, reject) => child.on('exit', (code) => reject(new Error(`signaling server exited with ${code}`))));
  exited.catch(() => {});
  for (let i = 0; ; i++) {
    try { if ((await fetch('http://127.0.0.1:3000/health')).ok) return child; } catch { /* not yet */ }
    if (i > 400) throw new Error('signaling server never answered');
    await Promise.race([new Promise((r) => setTimeout(r, 50)), exited]);
  }
}
const server = await startSignaling();

// The page comes from a server of its own on loopback, as the built files would; Chromium lets
// such a page reach the signaling server without a local-network grant.
const html = `<!doctype html><title>viewer</title><script>${script.replace(/<\/script/g, '<\\/script')}</script>`;
const pages = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(html);
});
await new Promise((resolve) => pages.listen(8080, '127.0.0.1', resolve));
const origin = 'http://127.0.0.1:8080';

const failures = [];
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const consoleLinesAll = [];
const check = (name, ok, detail) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures.push(name);
};

const browser = await launchBrowser({ webrtc: true });
try {
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (m) => { consoleLines.push(m.text()); consoleLinesAll.push(m.text()); });
  await page.goto(`${origin}/`);
  const run = (name) => page.evaluate(([n, u]) => window.scenarios[n](u), [name, url]);

  const sig = await run('signaling');
  check('signaling: opens, the embedded server gives no ICE list, /api/ice gives none',
    sig.open && sig.ice === null && sig.fetched === null &&
    sig.refused.startsWith('Could not reach the signaling server at ws://127.0.0.1:3001/ws'), sig);

  const code = await run('byCode');
  check('by code: AuthStart, the host proved, picture and files after AuthResult, frames decoded',
    code.verified && code.streamed && code.hello === 'linux' && code.canControl && code.roots === 1 &&
    code.hostLog.includes('control:AuthStart') && code.hostLog.includes('control:AuthConfirm') &&
    code.statuses.includes('Connected • peer-to-peer'), code);
  check('by code: statistics with the host fields, on the LAN', code.last.candidateType === 'host' &&
    code.last.hostRateReason === 'start' && code.last.hostEncoderName === 'page canvas' &&
    code.last.hostScreenStill === false, code.last);
  check('by code: the host ends the session', same(code.end, ['ended', 'Host stopped sharing', null]), code.end);
  check('by code: statuses in order', code.statuses[0] === 'Connecting to 555666777...' &&
    code.statuses[1] === 'Waiting for the host (the person there may need to accept)...' &&
    code.statuses.includes('Host accepted • negotiating secure channel...'), code.statuses);

  const prompt = await run('byPrompt');
  check('by prompt: verified from the start, no AuthStart, the viewer ends', prompt.verifiedAtStart &&
    !prompt.hostLog.includes('control:AuthStart') && same(prompt.requests, ['prompt']) &&
    prompt.statuses.includes('Waiting for the host to accept...') &&
    prompt.statuses.includes('Connected • peer-to-peer') &&
    same(prompt.end, ['ended', 'Disconnected by viewer', null]), prompt);

  const wrong = await run('wrongCode');
  check('wrong code: refused before any picture', same(wrong.end, ['failed', 'Wrong PIN or password', 'AUTH_FAILED']) &&
    !wrong.streamed && !wrong.hostLog.includes('control:AuthConfirm'), wrong);

  const declined = await run('declined');
  check('declined: the host declined the connection', same(declined.end, ['failed', 'The host declined the connection', null]) &&
    declined.statuses.includes('Waiting for the host to accept...'), declined);

  const unknown = await run('unknown');
  check('unknown ID: the server message and code',
    same(unknown.end, ['failed', 'Device 999888777 is offline or not found', 'CONNECTION_FAILED']), unknown);

  const unavailable = await run('accountUnavailable');
  check('no account access: the server refuses, the PIN goes on the same connection',
    unavailable.first === 'pin' && same(unavailable.requests, ['pin']), unavailable);

  const refused = await run('accountRefused');
  check('a wrong account secret: refused, stored as a tag, the code next, and first next time',
    same(refused.requests, ['account', 'pin', 'pin']) && /^\{"555666782":\{"at":\d+,"tag":"[0-9a-f]{16}"\}\}$/.test(refused.stored ?? '') &&
    !refused.stored.includes('acct-secret'), refused);

  const turn = await run('refusedTurn');
  check('a TURN entry Chromium refuses: the warning, an empty list, still connected',
    turn.warnings.some((w) => w.startsWith('RTCPeerConnection refused the ICE list; trying a simpler one:')) &&
    same(turn.servers, []), turn);

  check('signaling cut: connected', (await run('connectAndHold')) === 'connected');
  check('signaling cut: waiting', (await run('waitAndHold')) === 'waiting-approval');
  server.kill('SIGTERM');
  const cut = await page.evaluate(() => window.scenarios.afterCut());
  check('signaling cut after connecting: nothing changes, frames go on', cut.phase === 'connected' && cut.fps > 0, cut);
  const waiting = await page.evaluate(() => window.scenarios.waitingAfterCut());
  check('signaling cut while waiting for the host', same(waiting,
    ['failed', 'Signaling connection closed before the session was established', null]), waiting);

  const leaked = consoleLines.filter((l) => /ab3k9m|zz9zz9|acct-secret|host's own/i.test(l));
  check('no code or secret in the console', leaked.length === 0, leaked);
} catch (e) {
  console.log(consoleLinesAll.join('\n'));
  throw e;
} finally {
  await browser.close();
  server.kill('SIGTERM');
  pages.close();
}
process.exitCode = failures.length ? 1 : 0;
