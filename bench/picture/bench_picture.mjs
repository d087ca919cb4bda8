// The viewer's picture paths against the plain video element, with the release host program on
// Xvfb in the veth namespace: the latency probe's surface (still text on the left, the magenta
// marker under the host's pointer) is the host's screen; headless Chromium opens the viewer test
// page with latencyProbe=1 in rounds alternating "canvas" (WebGL2 with the lossless overlay),
// "2d" and "video" (the anchor: the same stream in the plain video element, probed in video
// mode), a fresh context per round.
// Per round: connect to the first picture, PROBES move probes (glass to glass is the probe's
// dispatch to the first animation frame after the marker showed), then STREAM_SECONDS with the
// host's pointer sweeping the right half: frames presented and drawn per second, draw ms and CPU
// time of the browser's processes per decoded frame.
// Usage (inside run_in_netns.sh): node bench_picture.mjs <quorvane-host> <pattern_window> <desk_client>
// ROUNDS (per path, default 3), PROBES (default 10), STREAM_SECONDS (default 10) and SIZES
// (host screens, default "1280x720,1920x1080"; the goals are the first size's) change a run.
import { launchBrowser } from '../../tests/e2e/chromium/chromium.mjs';
import { Child, Desk, SIGNAL_URL } from '../../tests/e2e/viewer/hostdesk.mjs';
import { buildPage, cpuOfTree, goal, med, pct, row, servePages, spent, viewerPageEntry, waitFor } from '../viewer/measure.mjs';

const [host, pattern, deskClient] = process.argv.slice(2);
const rounds = Number(process.env.ROUNDS ?? 3);
const probes = Number(process.env.PROBES ?? 10);
const streamSeconds = Number(process.env.STREAM_SECONDS ?? 10);
const sizes = (process.env.SIZES ?? '1280x720,1920x1080').split(',').map((s) => s.trim()).filter(Boolean);
const paths = { canvas: '/?latencyProbe=1', '2d': '/?latencyProbe=1&render=2d', video: '/?latencyProbe=1&render=video' };
const modes = Object.keys(paths);

const { server, origin } = await servePages({ '/': await buildPage(viewerPageEntry) });
const browser = await launchBrowser({ webrtc: true });
const results = Object.fromEntries(sizes.map((size) => [size, Object.fromEntries(modes.map((m) => [m, []]))]));
const state = (p) => p.evaluate(() => window.viewer.state());

async function round(desk, say, size, mode, i) {
  const [w, h] = size.split('x').map(Number);
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const p = await context.newPage();
  await p.goto(`${origin}${paths[mode]}`);
  const mark = desk.host.mark;
  await p.evaluate((o) => window.viewer.open(o), { signalUrl: SIGNAL_URL, targetId: desk.deviceId, pin: desk.password, secretKind: 'unattended' });
  const first = await waitFor(() => p.evaluate(() => window.viewer.timing().firstFrameMs), `${size} ${mode} round ${i}: the first picture`, 60_000);
  const viewer = (await desk.host.waitLine(/^host:\/\/session-connected (viewer-\d+)/, { from: mark }))[1];
  desk.host.write(`permissions ${viewer} keyboard_mouse\n`);
  await waitFor(async () => (await state(p)).permissions.keyboard_mouse, 'control', 20_000);
  // The still text under exact tiles before anything is measured.
  if (mode !== 'video') await waitFor(async () => (await state(p)).canvas?.lossless === 'on', `${mode}: the overlay on`, 30_000).catch(() => {});

  const records = [];
  for (let k = 0; k < probes; k++) {
    const r = await p.evaluate((o) => window.__quorvaneLatencyProbe.run(o), { kind: 'move', x: 1150 + (k % 2) * 450, y: 250 + (k % 3) * 250 });
    if (!r.timedOut && r.detection) records.push(r);
    await p.waitForTimeout(150);
  }

  // The host's pointer sweeps the right half, so that the marker moves in every frame.
  const frames = () => p.evaluate(async () => ({ decoded: await window.viewer.framesDecoded(), presented: window.viewer.timing().presented }));
  const f0 = await frames();
  const c0 = cpuOfTree(process.pid);
  const t0 = Date.now();
  const draws = [];
  let n = 0;
  let lastSample = t0;
  while (Date.now() - t0 < streamSeconds * 1000) {
    const x = Math.round(w * (0.6 + 0.35 * Math.abs(((n * 0.02) % 2) - 1)));
    await say(`warp ${x} ${Math.round(h * (0.3 + 0.4 * ((n * 0.013) % 1)))}`);
    n++;
    if (Date.now() - lastSample >= 2_000) {
      lastSample = Date.now();
      const c = (await state(p)).canvas;
      if (c?.drawsPerSecond) draws.push({ perSecond: Number(c.drawsPerSecond), ms: Number(c.drawMs), path: c.renderPath, renderer: c.renderer, lossless: c.lossless });
    }
    await p.waitForTimeout(33);
  }
  const f1 = await frames();
  const c1 = cpuOfTree(process.pid);
  const seconds = (Date.now() - t0) / 1000;
  const decoded = Math.max(1, f1.decoded - f0.decoded);
  const g2g = records.map((r) => r.detection.nextFrame - r.dispatchAt);
  const result = {
    first, g2g,
    segments: records.map((r) => {
      const seen = r.detection.frameNow ?? r.detection.drawnAt;
      // The three parts of glass to glass, and the pixel read's lag behind its frame beside them.
      return { sent: r.sentAt - r.dispatchAt, frame: seen - r.sentAt, shown: r.detection.nextFrame - seen, drawn: r.detection.drawnAt - seen };
    }),
    timedOut: probes - records.length,
    presented: (f1.presented - f0.presented) / seconds,
    drawn: mode === 'video' ? (f1.presented - f0.presented) / seconds : med(draws.map((d) => d.perSecond)),
    drawMs: mode === 'video' ? NaN : med(draws.map((d) => d.ms)),
    cpuPerFrame: spent(c0, c1) / decoded,
    fps: decoded / seconds,
    path: draws.at(-1)?.path ?? (mode === 'video' ? 'video' : '?'),
    renderer: draws.at(-1)?.renderer ?? mode,
  };
  console.log(`${size} ${mode} round ${i}: first picture ${first.toFixed(0)} ms, glass to glass p50 ${med(g2g).toFixed(1)} ms (${records.length}/${probes}), ` +
    `${result.presented.toFixed(1)} presented/s, ${Number(result.drawn).toFixed(1)} drawn/s, ${result.cpuPerFrame.toFixed(2)} CPU ms/frame, ${result.path} on ${result.renderer}`);
  const end = desk.host.mark;
  await p.evaluate(() => window.viewer.close());
  await context.close();
  await desk.host.waitLine(/^host:\/\/session-ended /, { from: end, ms: 30_000 }).catch(() => console.log(`round ${i}: the host did not report the session's end within 30 s`));
  return result;
}

try {
  for (const size of sizes) {
    const desk = new Desk({ host, pattern, recorder: null });
    await desk.start({ screen: `${size}x24` });
    const client = new Child('desk', [deskClient], desk.env());
    await client.waitLine(/^ready$/);
    const say = async (line) => {
      const mark = client.mark;
      client.write(`${line}\n`);
      await client.waitLine(/./, { from: mark, ms: 20_000 });
    };
    await say('probe');
    try {
      for (let i = 0; i < rounds * modes.length; i++) {
        const mode = modes[i % modes.length];
        results[size][mode].push(await round(desk, say, size, mode, i));
      }
    } finally {
      await client.stop();
      await desk.stop();
    }
  }
} finally {
  await browser.close();
  server.close();
}

const all = (rs, f) => rs.flatMap(f);
for (const size of sizes) {
  console.log(`\npicture: host ${size}, page 1280x720, ${rounds} rounds per path, ${probes} move probes and ${streamSeconds} s of a moving marker per round`);
  row(['path', 'drawn as', 'g2g p50 ms', 'g2g p95 ms', 'to sent', 'to frame', 'to shown', 'read lag', 'connect ms', 'presented/s', 'drawn/s', 'draw ms', 'CPU ms/frame', 'timed out'], 14);
  for (const mode of modes) {
    const r = results[size][mode];
    const seg = (k) => med(all(r, (x) => x.segments.map((s) => s[k]))).toFixed(1);
    row([mode, r.at(-1)?.path ?? '-', med(all(r, (x) => x.g2g)).toFixed(1), pct(all(r, (x) => x.g2g), 0.95).toFixed(1), seg('sent'), seg('frame'), seg('shown'), seg('drawn'),
      med(r.map((x) => x.first)).toFixed(0), med(r.map((x) => x.presented)).toFixed(1), med(r.map((x) => x.drawn)).toFixed(1),
      Number.isNaN(med(r.map((x) => x.drawMs))) ? '-' : med(r.map((x) => x.drawMs)).toFixed(2), med(r.map((x) => x.cpuPerFrame)).toFixed(2), r.reduce((a, x) => a + x.timedOut, 0)], 14);
  }
}
const base = results[sizes[0]];
if (!base?.video?.length) process.exit(0);
const g2g = (m) => med(all(base[m], (x) => x.g2g));
const cpu = (m) => med(base[m].map((x) => x.cpuPerFrame));
goal('glass_to_glass', g2g('canvas'), g2g('video'), 'ms', '<=', 1.05);
goal('frames_drawn', med(base.canvas.map((x) => x.drawn)), med(base.video.map((x) => x.presented)), 'frames/s', '>=', 0.95);
goal('render_cpu_webgl', cpu('canvas'), cpu('video'), 'ms', '<=', 12);
goal('render_cpu_2d', cpu('2d'), cpu('video'), 'ms', '<=', 3);
