// Start-up helpers the program's end-to-end tests share: ports, bounded waits, a private X
// display with openbox, the program's environment in a temporary home, and the app page reached
// over the program's loopback DevTools port.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import net from "node:net";

export const here = dirname(fileURLToPath(import.meta.url));
export const appOrigin = "https://app.quorvane.invalid/";
export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

export function playwright(folder) {
  return createRequire(join(resolve(folder), "package.json"))("playwright-core");
}

export const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, "127.0.0.1", () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});

// The whole test's time (CTest's limit less a margin, from the test's environment): every wait
// ends inside it, so a step that cannot finish is named before CTest ends the test unheard.
const budgetEnd = Date.now() + Number(process.env.SHELL_E2E_BUDGET_S || 300) * 1000;
export const remaining = (ms) => Math.max(1, Math.min(ms, budgetEnd - Date.now()));

// Polls `test` until it gives a true value, for at most `ms` and within the budget; the error
// names the step, so a test that cannot go on says where it stopped.
export async function until(what, test, ms = 180_000) {
  ms = remaining(ms);
  const end = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) {
      const name = typeof what === "function" ? what() : what;
      throw new Error(`timed out after ${ms / 1000} s waiting for ${name}`);
    }
    await pause(100);
  }
}

// A promise that settles with `p`, or fails naming `what` after `ms`.
export function within(what, p, ms = 180_000) {
  ms = remaining(ms);
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s waiting for ${what}`)), ms);
  });
  return Promise.race([p, limit]).finally(() => clearTimeout(timer));
}

// Children the test started, ended in reverse order at the end.
export class Children {
  constructor() { this.list = []; }
  start(cmd, args, options = {}) {
    const c = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    c.exited = new Promise((r) => c.on("exit", (code, signal) => r(code ?? signal)));
    this.list.push(c);
    return c;
  }
  async stopAll() {
    for (const c of this.list.reverse()) {
      if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
      const gone = await Promise.race([c.exited.then(() => true), pause(10_000).then(() => false)]);
      if (!gone) { c.kill("SIGKILL"); await c.exited; }
    }
  }
}

// Xvfb on the first free display from 150 and openbox on it.
export async function startDisplay(children) {
  let n = 150;
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
  const DISPLAY = `:${n}`;
  const x = (cmd, args) => {
    try {
      return execFileSync(cmd, args, { env: { ...process.env, DISPLAY }, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], timeout: 20_000 });
    } catch { return ""; }
  };
  children.start("Xvfb", [DISPLAY, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: "ignore" });
  await until("Xvfb", () => existsSync(`/tmp/.X11-unix/X${n}`));
  children.start("openbox", [], { env: { ...process.env, DISPLAY }, stdio: "ignore" });
  await until("openbox", () => /window id/.test(x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])));
  return { DISPLAY, x };
}

// The program's environment in a fresh home: its own runtime, data and config folders, a test
// page served from a folder, no reachable signaling server, no session bus.
export function programEnv(prefix, extra = {}) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const env = {
    ...process.env, HOME: home, XDG_RUNTIME_DIR: home, XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"), QUORVANE_UI_FOLDER: join(here, "page"),
    QUORVANE_SIGNAL_URL: "ws://127.0.0.1:9/ws", QUORVANE_LOG: "info,desktop::webview=debug",
    ...extra,
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  return { home, env };
}

// Collects a child's output for the failure report.
export function capture(child) {
  const out = { text: "" };
  const add = (d) => { out.text += d; };
  child.stdout?.on("data", add);
  child.stderr?.on("data", add);
  return out;
}

// The app page of the program's window, once its script has run (`window.ready`). Polls by
// interval: a frame callback never comes for a window that is not drawn. A page that does not
// get ready is described in the error.
export async function appPage(chromium, devtools, ms = 240_000) {
  const started = Date.now();
  const browser = await until("the DevTools port", () =>
    chromium.connectOverCDP(`http://127.0.0.1:${devtools}`).catch(() => null), ms);
  const page = await until("the app page", () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(appOrigin)), ms);
  try {
    await page.waitForFunction(() => window.ready === true, null, { polling: 100, timeout: remaining(ms) });
  } catch (e) {
    const state = await page.evaluate(() => ({
      url: location.href, readyState: document.readyState,
      bridge: typeof window.__QUORVANE_NATIVE__, ready: window.ready,
    })).catch((err) => String(err));
    throw new Error(`the app page did not get ready: ${JSON.stringify(state)} (${e.message})`);
  }
  // The program answers the page's dialogs (a close asks "leave?"; the program stays). Left
  // alone, this connection would race it and accept.
  page.on("dialog", () => {});
  console.log(`the app page was ready ${((Date.now() - started) / 1000).toFixed(1)} s after the connect`);
  // A call whose answer never comes fails, naming the command.
  const call = (name, args = {}, ms = 120_000) => within(`the answer to ${name}`, page.evaluate(([n, a]) =>
    window.__QUORVANE_NATIVE__.invoke(n, a).then((v) => ({ ok: v }), (err) => ({ err })), [name, args]), ms);
  return { browser, page, call };
}

// Runs a test's body: prints "<name> passed", or the error and the program's output so far;
// then stops every child, runs `cleanup` and exits with the outcome.
export async function runTest(name, children, body, { output = () => null, cleanup } = {}) {
  let failed = false;
  try {
    await body();
    console.log(`${name} passed`);
  } catch (e) {
    failed = true;
    console.error(e);
    console.error(output()?.text ?? "");
  } finally {
    await children.stopAll();
    await cleanup?.();
  }
  process.exit(failed ? 1 : 0);
}
