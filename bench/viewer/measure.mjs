// What the browser viewer benchmarks share: the page bundles, the page server, CPU time of the
// browser's processes, waits, percentiles, table rows and goal lines.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { inTree, processTable } from '../proc_stat.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '../../desktop/ui');
export const viewerPageEntry = path.join(here, '../../tests/e2e/viewer/real_host_page.tsx');

// The built-in STUN entry names the host's side of the veth (nothing answers there): no lookup
// of a public name leaves the namespace.
const stunSetting = JSON.stringify({ VITE_QUORVANE_STUN_HOSTS: '10.77.0.1' });
const esbuild = createRequire(path.join(ui, 'package.json'))('esbuild');

/** One page: the entry bundled, minified, inline. */
export async function buildPage(entry) {
  const out = await esbuild.build({
    entryPoints: [entry], bundle: true, write: false, format: 'iife', target: 'es2022', minify: true,
    nodePaths: [path.join(ui, 'node_modules')], logLevel: 'error', jsx: 'automatic', loader: { '.css': 'text' },
    define: { 'import.meta.env': stunSetting, 'process.env.NODE_ENV': '"production"' },
  });
  return `<!doctype html><meta charset="utf-8"><title>viewer</title><body style="margin:0"><div id="app"></div><script>${out.outputFiles[0].text.replace(/<\/script/g, '<\\/script')}</script>`;
}

/** Serves `pages` by path (the query left aside), the first for any other, on loopback 8080. */
export async function servePages(pages) {
  const first = Object.values(pages)[0];
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(pages[req.url.split('?')[0]] ?? first);
  });
  await new Promise((resolve) => server.listen(8080, '127.0.0.1', resolve));
  return { server, origin: 'http://localhost:8080' };
}

/** CPU time of the Chromium processes under `root` (not the host or X), in ms, per process. */
export function cpuOfTree(root) {
  const table = processTable();
  const tree = new Map();
  for (const [pid, p] of table) if (/chrom/i.test(p.comm) && inTree(table, pid, root)) tree.set(pid, p.ms);
  return tree;
}
export const spent = (a, b) => [...b].reduce((sum, [pid, ms]) => sum + ms - (a.get(pid) ?? 0), 0);

export async function waitFor(fn, what, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
export const pct = (xs, q) => { const s = sorted(xs); return s.length ? s[Math.min(s.length - 1, Math.floor(q * (s.length - 1) + 0.5))] : NaN; };
export const med = (xs) => pct(xs, 0.5);
export const row = (cells, width = 14) => console.log(cells.map((c, i) => String(c).padEnd(i === 0 ? 12 : width)).join(''));

/** The goal line of DESIGN.md; `op` is "<=" or ">=". */
export function goal(name, ours, anchor, unit, op, target) {
  const ratio = ours / anchor;
  const pass = op === '<=' ? ratio <= target : ratio >= target;
  console.log(`goal ${name}: ours ${ours.toFixed(2)} ${unit}, anchor ${anchor.toFixed(2)} ${unit}, ratio ${ratio.toFixed(3)} (target ${op} ${target}) ${pass ? 'PASS' : 'FAIL'}`);
}
