// The program's window under Xvfb with openbox: "--minimized" never maps it, a second start
// shows it, the frame is off and the minimum size set, the page's close and the window
// manager's close both withdraw the window while the page runs on, show maps it again, focus
// makes it the active window; the autostart entry, started as a session does, maps none.
//   node window.e2e.mjs <quorvane> <playwright-core folder>
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Children, appPage, capture, freePort, playwright, programEnv, remaining, runTest, startDisplay, until, within } from "./harness.mjs";

const [program, pwFolder] = process.argv.slice(2);
const { chromium } = playwright(pwFolder);
const children = new Children();

let output = { text: "" };
await runTest("window e2e", children, async () => {
  const { DISPLAY, x } = await startDisplay(children);
  const devtools = await freePort();
  const { home, env } = programEnv("quorvane-window-", {
    DISPLAY, QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_WEBVIEW_SWITCHES: "--disable-gpu",
  });

  const first = children.start(program, ["--minimized"], { env });
  output = capture(first);
  // Set-up has run once the link entry is written; the window never appeared.
  await until("set-up", () => existsSync(join(home, "data", "applications", "com.quorvane.desktop.desktop")));
  assert.equal(x("xdotool", ["search", "--class", "Quorvane"]).trim(), "", "--minimized maps no window");

  // A second start shows the first one's window.
  const second = spawn(program, [], { env, stdio: "ignore" });
  assert.equal(await within("the second start to exit", new Promise((r) => second.on("exit", r))), 0);
  const win = await until("the window", () => x("xdotool", ["search", "--onlyvisible", "--class", "Quorvane"]).trim().split("\n")[0]);
  const mapState = () => (x("xwininfo", ["-id", win]).match(/Map State: (\w+)/) || [])[1];
  const active = () => {
    const a = x("xprop", ["-root", "_NET_ACTIVE_WINDOW"]).match(/0x[0-9a-f]+/);
    return a && Number(a[0]) === Number(win);
  };
  const describe = () => `active ${x("xprop", ["-root", "_NET_ACTIVE_WINDOW"]).trim()}, ours ${win}`;

  const { browser, page, call } = await appPage(chromium, devtools);
  await until("no frame", () => /= 0x2, 0x0, 0x0, 0x0, 0x0/.test(x("xprop", ["-id", win, "_MOTIF_WM_HINTS"])));
  await until("the minimum size", () => /minimum size: 900 by 620/.test(x("xprop", ["-id", win, "WM_NORMAL_HINTS"])));
  assert.deepEqual(await call("plugin:window|is_visible"), { ok: true });
  const echoed = (n) => page.waitForFunction((v) => window.seen.some((e) => e.event === "test://echo" && e.payload === v),
    n, { polling: 100, timeout: remaining(120_000) });

  // The page's close withdraws the window; the page still gets its events.
  assert.deepEqual(await call("plugin:window|close"), { ok: null });
  await until("the window withdrawn by the page's close", () => mapState() === "IsUnMapped");
  assert.deepEqual(await call("plugin:window|is_visible"), { ok: false });
  await call("plugin:event|emit", { event: "test://echo", payload: 7 });
  await echoed(7);

  assert.deepEqual(await call("plugin:window|show"), { ok: null });
  await until("the window shown", () => mapState() === "IsViewable");
  // Focus is a request the window manager may pass over while it is still framing the window
  // it has just mapped again; a user would press again, and so does the test, every 5 s.
  let asked = 0;
  await until(() => `the window active (${describe()})`, async () => {
    if (asked++ % 50 === 0) assert.deepEqual(await call("plugin:window|set_focus"), { ok: null });
    return active();
  });
  if (asked > 50) console.log(`the window became active after ${Math.ceil(asked / 50)} focus requests`);

  // The window manager's close (Alt+F4 in openbox) of a page that has been clicked: the browser
  // asks, the program answers "stay" and withdraws the window. The click counts once the page
  // has seen it; before that the browser would close the page without asking.
  x("xdotool", ["mousemove", "--window", win, "400", "300", "click", "1"]);
  await page.waitForFunction(() => window.clicks > 0, null, { polling: 100, timeout: remaining(120_000) });
  await until(() => `the window active before the close (${describe()})`, active);
  x("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
  await until("the window withdrawn by the window manager's close", () => mapState() === "IsUnMapped");
  await call("plugin:event|emit", { event: "test://echo", payload: 8 });
  await echoed(8);
  assert.deepEqual(await call("plugin:window|show"), { ok: null });
  await until("the window shown after the window manager's close", () => mapState() === "IsViewable");

  // The autostart entry, started as a session starts it (gio reads its Exec): no window.
  assert.deepEqual(await call("plugin:autostart|enable"), { ok: null });
  const autostart = join(home, "config", "autostart", "com.quorvane.desktop.desktop");
  assert.ok(readFileSync(autostart, "utf8").includes(`\nExec=${program} --minimized\n`));
  await call("plugin:process|exit", { code: 0 }).catch(() => {});
  assert.equal(await within("the program to exit", first.exited), 0);
  await browser.close().catch(() => {});
  const setUps = () => (readFileSync(join(home, ".quorvane", "host.log"), "utf8").match(/\[APP\] no tray icon/g) || []).length;
  const launcher = children.start("gio", ["launch", autostart], { env });
  await until("set-up of the program the autostart entry started", () => setUps() >= 2);
  assert.equal(x("xdotool", ["search", "--class", "Quorvane"]).trim(), "", "the autostart entry maps no window");
  // A second start shows it; its page then ends it.
  const third = spawn(program, [], { env, stdio: "ignore" });
  assert.equal(await within("the second start to exit", new Promise((r) => third.on("exit", r))), 0);
  await until("the autostarted program's window", () => x("xdotool", ["search", "--onlyvisible", "--class", "Quorvane"]).trim());
  const again = await appPage(chromium, devtools);
  await again.call("plugin:process|exit", { code: 0 }).catch(() => {});
  await until("the autostarted program to end", () => x("xdotool", ["search", "--class", "Quorvane"]).trim() === "");
  await again.browser.close().catch(() => {});
  await within("gio launch to end", launcher.exited);
}, { output: () => output });
