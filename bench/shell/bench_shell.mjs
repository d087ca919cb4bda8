// make bench BENCH=shell: from exec of the program to its page getting an event back (it
// listens, asks the event plug-in to emit, reports with log_ui_event), beside plain Chromium in
// app mode on the same page to its first script line; one Xvfb, warm profiles, alternating
// rounds. Then the bridge's round trips (an event-loop and a task command) and emit to
// handler, measured in the page.
//   node bench_shell.mjs <quorvane>
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Children, programEnv, startDisplay, within } from "../../tests/e2e/shell/harness.mjs";

const [program] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const pageFolder = join(here, "page");
const rounds = Number(process.env.BENCH_ROUNDS || 7);
const children = new Children();
const { DISPLAY } = await startDisplay(children);
const { env } = programEnv("quorvane-bench-", {
  DISPLAY, QUORVANE_UI_FOLDER: pageFolder, QUORVANE_WEBVIEW_SWITCHES: "--disable-gpu", QUORVANE_LOG: "info",
});
const plainProfile = mkdtempSync(join(tmpdir(), "quorvane-bench-plain-"));

// Starts `cmd`, resolves with the ms from exec to the first output line matching `first`, and
// the first match of `then` when given; ends the process after.
async function round(cmd, args, options, first, then) {
  const t0 = performance.now();
  const c = spawn(cmd, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((r) => c.on("exit", r));
  let text = "";
  let t1 = null;
  const got = new Promise((resolve) => {
    const look = (d) => {
      text += d;
      if (t1 === null && first.test(text)) t1 = performance.now() - t0;
      if (t1 !== null && (!then || then.test(text))) resolve({ ms: t1, match: then && text.match(then) });
    };
    c.stdout.on("data", look);
    c.stderr.on("data", look);
  });
  try {
    return await within(`${cmd} to report`, got, 120_000);
  } finally {
    c.kill("SIGTERM");
    await within(`${cmd} to end`, exited, 30_000).catch(() => { c.kill("SIGKILL"); });
  }
}

const ours = () => round(program, [], { env }, /Bench: first-event/, /Bench: stats (\{.*\})/);
const plain = () => round("chromium", [
  `--app=file://${pageFolder}/index.html`, `--user-data-dir=${plainProfile}`, "--no-first-run",
  "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--disable-gpu", "--class=QuorvaneBench", "--window-size=1100,740",
  "--enable-logging=stderr", "--v=0", ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
], { env: { ...env } }, /BENCH first-line/);

const quantile = (list, p) => { const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * (s.length - 1) + 0.5))]; };
try {
  await ours();  // warm both profiles
  await plain();
  const a = [], b = [], stats = [];
  for (let i = 0; i < rounds; i++) {
    const o = await ours();
    a.push(o.ms);
    stats.push(JSON.parse(o.match[1]));
    b.push((await plain()).ms);
  }
  const row = (name, l) => console.log(`${name.padEnd(34)} ${quantile(l, 0.5).toFixed(0).padStart(8)} ${quantile(l, 0.1).toFixed(0).padStart(8)} ${quantile(l, 0.9).toFixed(0).padStart(8)}`);
  console.log(`start to first event, ms (${rounds} alternating rounds, warm profiles)`);
  console.log(`${"".padEnd(34)} ${"median".padStart(8)} ${"p10".padStart(8)} ${"p90".padStart(8)}`);
  row("quorvane: exec to the page's event", a);
  row("chromium --app=file://: 1st line", b);
  const median = (k, i) => quantile(stats.map((s) => Number(s[k][i])), 0.5).toFixed(3);
  console.log("\nbridge, ms (200 calls a round; medians of the rounds)   p50      p99");
  console.log(`event-loop command (viewer_pressed_recently)          ${median("loop", 0)}    ${median("loop", 1)}`);
  console.log(`task command (get_signaling_status)                    ${median("task", 0)}    ${median("task", 1)}`);
  console.log(`emit to handler (plugin:event|emit)                    ${median("emit", 0)}    ${median("emit", 1)}`);
  const ratio = quantile(a, 0.5) / quantile(b, 0.5);
  console.log(`goal start-to-first-event: ours ${quantile(a, 0.5).toFixed(0)} ms, anchor ${quantile(b, 0.5).toFixed(0)} ms, ratio ${ratio.toFixed(2)} (target <= 1.0) ${ratio <= 1.0 ? "PASS" : "FAIL"}`);
} finally {
  await children.stopAll();
}
process.exit(0);
