// The browser viewer against the release host program on Xvfb (1280×720, a moving band), each on
// its side of the veth pair: our test page (the session and its screen, default ICE discovery)
// against a plain anchor page, alternating, a fresh browser context per round.
// Usage (inside run_in_netns.sh): node bench_viewer.mjs <quorvane-host> <pattern_window>
// ROUNDS (per side, default 5) and STREAM_SECONDS (default 20) shorten or lengthen a run.
// Besides the goals' pair (our page as shipped, drawing through WebGL2, against the anchor) the
// same page runs with render=video and render=2d: a WebGL2 context here is SwiftShader on the CPU,
// while the anchor's <video> composites without any GL pass, so only the video path compares the
// pages' own per-frame work like for like. VARIANTS (comma-separated) picks the variants;
// BEFORE_PAGE names another copy of the test page (an earlier tree's) run as the variant "before".
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../tests/e2e/chromium/chromium.mjs';
import { Desk, SIGNAL_URL } from '../../tests/e2e/viewer/hostdesk.mjs';
import { buildPage, cpuOfTree, goal, med, pct, row, servePages, spent, viewerPageEntry, waitFor } from './measure.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [host, pattern] = process.argv.slice(2);
const rounds = Number(process.env.ROUNDS ?? 5);
const streamSeconds = Number(process.env.STREAM_SECONDS ?? 20);

const { server, origin } = await servePages({
  '/': await buildPage(viewerPageEntry), '/anchor': await buildPage(path.join(here, 'anchor_page.ts')),
  ...(process.env.BEFORE_PAGE ? { '/before': await buildPage(process.env.BEFORE_PAGE) } : {}),
});

const desk = new Desk({ host, pattern, recorder: null });
const browser = await launchBrowser({ webrtc: true });
const variants = (process.env.VARIANTS ?? 'ours,anchor,ours-video,ours-2d').split(',').map((v) => v.trim()).filter(Boolean);
const pathOf = { ours: '/', 'ours-video': '/?render=video', 'ours-2d': '/?render=2d', anchor: '/anchor', before: '/before' };
for (const v of variants) if (!pathOf[v]) throw new Error(`unknown variant ${v}`);
const results = Object.fromEntries(variants.map((v) => [v, []]));
try {
  await desk.start({ patternArgs: ['--moving'] });
  const { deviceId, password } = desk;
  const pid = process.pid;
  let redone = 0;
  for (let i = 0; i < rounds * variants.length; i++) {
    const kind = variants[i % variants.length];
    const ourPage = kind !== 'anchor';
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    await context.grantPermissions(['camera', 'microphone'], { origin });
    const p = await context.newPage();
    await p.goto(`${origin}${pathOf[kind]}`);
    let first;
    if (ourPage) {
      await p.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: deviceId, pin: password, secretKind: 'unattended', defaultIce: true });
      first = await waitFor(() => p.evaluate(() => window.viewer.timing().firstFrameMs), `${kind} round ${i}: the first frame`, 60_000);
    } else {
      await p.evaluate((o) => window.bench.start(o), { signalUrl: SIGNAL_URL, targetId: deviceId, password });
      first = await waitFor(async () => {
        const r = await p.evaluate(() => window.bench.result());
        if (r.error) throw new Error(`anchor round ${i}: ${r.error}`);
        return r.firstFrameMs;
      }, `${kind} round ${i}: the first frame`, 60_000).catch((e) => e);
      // The plain page writes AuthStart once; the browser now and then drops a page's first
      // message on a channel just opened, and the host ends the session unproved. Such a round
      // measures nothing and runs again, a few times at most.
      if (first instanceof Error) {
        if (!/never proved its code/.test(first.message) || ++redone > rounds) throw first;
        console.log(`${first.message}: the browser dropped the page's AuthStart; the round runs again`);
        await context.close();
        i--;
        continue;
      }
    }
    const frames = () => p.evaluate(() => (window.viewer ?? window.bench).framesDecoded());
    const f0 = await frames();
    const c0 = cpuOfTree(pid);
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, streamSeconds * 1000));
    const f1 = await frames();
    const c1 = cpuOfTree(pid);
    const seconds = (Date.now() - t0) / 1000;
    const ticks = ourPage ? await p.evaluate(() => window.viewer.timing().statsTicks) : [];
    const marks = await p.evaluate(() => (window.viewer ? window.viewer.timing().marks : window.bench.marks()));
    results[kind].push({ first, cpuPerFrame: spent(c0, c1) / Math.max(1, f1 - f0), fps: (f1 - f0) / seconds, ticks, marks });
    console.log(`round ${i} ${kind}: first frame ${first.toFixed(0)} ms, ${((f1 - f0) / seconds).toFixed(1)} fps, ${(spent(c0, c1) / Math.max(1, f1 - f0)).toFixed(2)} CPU ms/frame`);
    console.log(`  steps: ${Object.entries(marks).sort((a, b) => a[1] - b[1]).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(' | ')}`);
    const mark = desk.host.mark;
    if (ourPage) await p.evaluate(() => window.viewer.close());
    await context.close();
    // The host ends the session it had with the closed page before the next one starts.
    await desk.host.waitLine(/^host:\/\/session-ended /, { from: mark, ms: 30_000 })
      .catch(() => console.log(`round ${i}: the host did not report the session's end within 30 s`));
  }
} finally {
  await browser.close();
  server.close();
  await desk.stop();
}

console.log(`\nviewer: ${rounds} rounds each, ${streamSeconds} s streaming per round, host 1280x720 moving band`);
row(['page', 'connect p50', 'connect p10', 'connect p90', 'CPU ms/frame', 'decoded fps', 'tick p50 ms', 'tick p99 ms']);
for (const kind of variants) {
  const r = results[kind];
  const ticks = r.flatMap((x) => x.ticks);
  row([kind, med(r.map((x) => x.first)).toFixed(0), pct(r.map((x) => x.first), 0.1).toFixed(0), pct(r.map((x) => x.first), 0.9).toFixed(0),
    med(r.map((x) => x.cpuPerFrame)).toFixed(2), med(r.map((x) => x.fps)).toFixed(1),
    ticks.length ? pct(ticks, 0.5).toFixed(0) : '-', ticks.length ? pct(ticks, 0.99).toFixed(0) : '-']);
}
// Where the connect time goes: the median of each step each page reached in every round.
for (const kind of variants) {
  const names = new Set(results[kind].flatMap((r) => Object.keys(r.marks)));
  const steps = [...names].filter((n) => results[kind].every((r) => n in r.marks))
    .map((n) => [n, med(results[kind].map((r) => r.marks[n]))]).sort((a, b) => a[1] - b[1]);
  console.log(`${kind} steps (median ms from the connect call): ${steps.map(([n, v]) => `${n} ${v.toFixed(0)}`).join(' | ')}`);
}
const compare = (name, a, b, unit) => {
  if (!results[a]?.length || !results[b]?.length) return;
  const x = med(results[a].map((r) => r[name])), y = med(results[b].map((r) => r[name]));
  console.log(`compare ${name}: ${a} ${x.toFixed(2)} ${unit}, ${b} ${y.toFixed(2)} ${unit}, ratio ${(x / y).toFixed(3)}`);
};
for (const v of ['ours-video', 'ours-2d']) {
  compare('first', v, 'anchor', 'ms');
  compare('cpuPerFrame', v, 'anchor', 'ms');
}
if (!results.ours?.length || !results.anchor?.length) process.exit(0);
goal('connect-to-first-frame', med(results.ours.map((x) => x.first)), med(results.anchor.map((x) => x.first)), 'ms', '<=', 1.0);
goal('cpu-per-frame', med(results.ours.map((x) => x.cpuPerFrame)), med(results.anchor.map((x) => x.cpuPerFrame)), 'ms', '<=', 1.05);
