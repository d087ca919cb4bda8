// The program's window under Xvfb with openbox: "--minimized" never maps it, a second start
// shows it, the frame is off and the minimum size set, the page's close withdraws the window
// while the page runs on, show maps it again, focus makes it the active window.
//   node window.e2e.mjs <quorvane> <playwright-core folder>
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import net from "node:net";

const [program, pwFolder] = process.argv.slice(2);
const require = createRequire(join(pwFolder, "package.json"));
const { chromium } = require("playwright-core");
const here = dirname(fileURLToPath(import.meta.url));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});
async function until(what, test, tries = 600) {
  for (let i = 0; i < tries; i++) {
    const v = await test();
    if (v) return v;
    await pause(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

let display = 150;
while (existsSync(`/tmp/.X11-unix/X${display}`) || existsSync(`/tmp/.X${display}-lock`)) display++;
const DISPLAY = `:${display}`;
const children = [];
const start = (cmd, args, env) => {
  const c = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  children.push(c);
  return c;
};
const x = (cmd, args) => {
  try { return execFileSync(cmd, args, { env: { ...process.env, DISPLAY }, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }); } catch { return ""; }
};

const home = mkdtempSync(join(tmpdir(), "quorvane-window-"));
const devtools = await freePort();
const env = {
  ...process.env, DISPLAY, HOME: home, XDG_RUNTIME_DIR: home, XDG_DATA_HOME: join(home, "data"),
  XDG_CONFIG_HOME: join(home, "config"), QUORVANE_DEVTOOLS_PORT: String(devtools),
  QUORVANE_UI_FOLDER: join(here, "page"), QUORVANE_SIGNAL_URL: "ws://127.0.0.1:9/ws",
  QUORVANE_WEBVIEW_SWITCHES: "--disable-gpu", QUORVANE_LOG: "info",
};
delete env.DBUS_SESSION_BUS_ADDRESS;

let failed = false;
let output = "";
try {
  start("Xvfb", [DISPLAY, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], process.env);
  await until("Xvfb", () => existsSync(`/tmp/.X11-unix/X${display}`));
  start("openbox", [], { ...process.env, DISPLAY });
  await until("openbox", () => /window id/.test(x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])));

  const first = start(program, ["--minimized"], env);
  first.stdout.on("data", (d) => (output += d));
  first.stderr.on("data", (d) => (output += d));
  // Set-up has run once the link entry is written; the window never appeared.
  await until("set-up", () => existsSync(join(home, "data", "applications", "com.quorvane.desktop.desktop")));
  assert.equal(x("xdotool", ["search", "--class", "Quorvane"]).trim(), "", "--minimized maps no window");

  // A second start shows the first one's window.
  const second = spawn(program, [], { env, stdio: "ignore" });
  assert.equal(await new Promise((r) => second.on("exit", r)), 0);
  const win = await until("the window", () => x("xdotool", ["search", "--onlyvisible", "--class", "Quorvane"]).trim().split("\n")[0]);
  const mapState = () => (x("xwininfo", ["-id", win]).match(/Map State: (\w+)/) || [])[1];

  const browser = await until("DevTools", () => chromium.connectOverCDP(`http://127.0.0.1:${devtools}`).catch(() => null));
  const page = await until("the page", () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("https://app.quorvane.invalid/")));
  await page.waitForFunction(() => window.ready === true);
  const call = (name, args = {}) => page.evaluate(([n, a]) =>
    window.__QUORVANE_NATIVE__.invoke(n, a).then((v) => ({ ok: v }), (e) => ({ err: e })), [name, args]);

  await until("no frame", () => /= 0x2, 0x0, 0x0, 0x0, 0x0/.test(x("xprop", ["-id", win, "_MOTIF_WM_HINTS"])));
  await until("the minimum size", () => /minimum size: 900 by 620/.test(x("xprop", ["-id", win, "WM_NORMAL_HINTS"])));
  assert.deepEqual(await call("plugin:window|is_visible"), { ok: true });

  // The page's close withdraws the window; the page still gets its events.
  assert.deepEqual(await call("plugin:window|close"), { ok: null });
  await until("the window withdrawn", () => mapState() === "IsUnMapped");
  assert.deepEqual(await call("plugin:window|is_visible"), { ok: false });
  await call("plugin:event|emit", { event: "test://echo", payload: 7 });
  await page.waitForFunction(() => window.seen.some((e) => e.event === "test://echo" && e.payload === 7));

  assert.deepEqual(await call("plugin:window|show"), { ok: null });
  await until("the window shown", () => mapState() === "IsViewable");
  assert.deepEqual(await call("plugin:window|set_focus"), { ok: null });
  await until("the window active", () => {
    const active = x("xprop", ["-root", "_NET_ACTIVE_WINDOW"]).match(/0x[0-9a-f]+/);
    return active && Number(active[0]) === Number(win);
  });
  await browser.close().catch(() => {});
  console.log("window e2e passed");
} catch (e) {
  failed = true;
  console.error(e);
  console.error(output);
} finally {
  for (const c of children.reverse()) {
    c.kill("SIGTERM");
    if (c.exitCode === null) await new Promise((r) => c.on("exit", r));
  }
}
process.exit(failed ? 1 : 0);
