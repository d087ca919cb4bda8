// The picture renderers in headless Chromium (WebGL2 on the software rasteriser), no host:
// whole multiples, texel centres, bicubic enlargement and reduction against a CPU reference,
// tile compositing, context loss and crafted tile records; then a browser without WebGL2.
// Usage: node renderers_e2e.mjs
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { baseArgs, executablePath, launchBrowser } from '../chromium/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '../../../desktop/ui');
const esbuild = createRequire(path.join(ui, 'package.json'))('esbuild');
// The shared Chromium package's own playwright-core, for a browser with other flags.
const { chromium } = createRequire(path.join(here, '../chromium/package.json'))('playwright-core');
const bundle = await esbuild.build({
  entryPoints: [path.join(here, 'page.ts')], bundle: true, write: false, format: 'iife',
  target: 'es2022', nodePaths: [path.join(ui, 'node_modules')], logLevel: 'error',
});
const html = `<!doctype html><title>picture</title><body><script>${bundle.outputFiles[0].text.replace(/<\/script/g, '<\\/script')}</script>`;

const failures = [];
const check = (name, ok, detail) => {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures.push(name);
};

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  page.on('console', (m) => console.log(`page: ${m.text()}`));
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.route('http://localhost/**', (route) => route.fulfill({ contentType: 'text/html', body: html }));
  await page.goto('http://localhost/');
  const r = await page.evaluate(() => window.done);
  if (r.error) throw new Error(r.error);
  check('a whole multiple draws each source pixel as an n x n block', r.mode1.drew && r.mode1.integer === 3 && r.mode1.bad === 0, r.mode1);
  check('one to one without a multiple keeps texel centres', r.mode0.worst === 0, r.mode0);
  for (const name of ['enlarge', 'reduce0', 'reduce2']) check(`${name} within 1 of the CPU reference`, r[name].worst <= 1, r[name]);
  for (const kind of ['webgl', '2d']) {
    const t = r[`tiles-${kind}`];
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    check(`${kind}: tiles composite exactly while they cover the frame`, t.on.compositing && same(t.on.centre, [10, 200, 30]) && !same(t.on.outside, [10, 200, 30]), t);
    check(`${kind}: the video alone where they do not`, !t.off.compositing && !same(t.off.centre, [10, 200, 30]), t);
    check(`${kind}: a tile before the first frame shows after replay`, t.retained === 1 && t.changes >= 1, t);
  }
  const m = r['tiles-multiple'];
  check('webgl: at a whole multiple the tiles composite exactly in the scaling pass', m.compositing &&
    JSON.stringify(m.block) === '[[10,200,30],[10,200,30]]' && JSON.stringify(m.outside) !== '[10,200,30]', m);
  check('a lost context calls back once and draws nothing; 2D takes over on a new canvas',
    r.lost.lost === 1 && r.lost.after === false && r.lost.fallback === '2d' && r.lost.drew2d === true, r.lost);
  check('crafted records leave the page alive and draw nothing', r.crafted.retained === 0 && r.crafted.applied === 0 && r.crafted.dropped === 3, r.crafted);
} finally {
  await browser.close();
}

const bare = await chromium.launch({ executablePath, headless: true, args: [...baseArgs, '--disable-webgl2'] });
try {
  const page = await bare.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.route('http://localhost/**', (route) => route.fulfill({ contentType: 'text/html', body: html }));
  await page.goto('http://localhost/#no-webgl2');
  const r = await page.evaluate(() => window.done);
  if (r.error) throw new Error(r.error);
  const n = r.noWebgl;
  check('without WebGL2 only the 2D renderer is made, and it composites exact tiles',
    n.webgl && n.drew && n.compositing && JSON.stringify(n.centre) === '[10,200,30]', n);
} finally {
  await bare.close();
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
console.log('all passed');
