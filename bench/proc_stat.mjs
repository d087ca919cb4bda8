// What the benches read of /proc: every process's parent, name and CPU time.
import { readdirSync, readFileSync } from 'node:fs';

const ticksPerSecond = 100;

/**
 * Each process by pid: `comm`, `ppid`, `ms` (its own user and system time) and `reapedMs` (that
 * of its children it has waited for), in milliseconds.
 */
export function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      const ms = (a, b) => ((Number(f[a]) + Number(f[b])) * 1000) / ticksPerSecond;
      table.set(Number(name), { comm: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')), ppid: Number(f[1]), ms: ms(11, 12), reapedMs: ms(13, 14) });
    } catch { /* gone */ }
  }
  return table;
}

/** Whether `pid` is `root` or below it in `table`. */
export function inTree(table, pid, root) {
  for (let p = pid, depth = 0; p && depth < 64; p = table.get(p)?.ppid, depth++) if (p === root) return true;
  return false;
}
