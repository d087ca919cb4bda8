// The program headless with a test page: commands, plug-in commands and events through the
// bridge, exact error texts, and the refusals of the lock-down. Driven through the program's
// own window over a loopback DevTools port (a development setting).
//   node bridge.e2e.mjs <quorvane> <playwright-core folder>
import { spawn } from "node:child_process";
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Children, appPage, capture, freePort, pause, playwright, programEnv, remaining, runTest, within } from "./harness.mjs";

const [program, pwFolder] = process.argv.slice(2);
const { chromium } = playwright(pwFolder);
const devtools = await freePort();
const { home, env } = programEnv("quorvane-e2e-", {
  QUORVANE_WEBVIEW_HEADLESS: "1", QUORVANE_DEVTOOLS_PORT: String(devtools),
});
const children = new Children();
let child = children.start(program, [], { env });
let output = capture(child);

await runTest("bridge e2e", children, async () => {
  let { browser, page, call } = await appPage(chromium, devtools);
  const id = await call("get_device_identity", {});
  assert.match(id.ok.device_id, /^\d{3} \d{3} \d{3}$/);
  assert.equal(id.ok.platform, "linux");
  const stored = JSON.parse(readFileSync(join(home, ".quorvane", "identity.json"), "utf8"));
  assert.equal(id.ok.pin, stored.pin);
  assert.deepEqual(await call("get_permissions", {}), { ok: { screen_recording: true, accessibility: true } });
  assert.deepEqual(await call("tunnel_list", {}), { ok: [] });
  assert.deepEqual(await call("log_ui_event", { source: "e2e", failed: false, message: "hello" }), { ok: null });

  const errors = [
    ["get_permissions ", {}, "Command get_permissions  not found"],
    ["Get_permissions", {}, "Command Get_permissions not found"],
    ["log_ui_event", { source: "e2e", message: "m" },
      "invalid args `failed` for command `log_ui_event`: command log_ui_event missing required key failed"],
    ["end_viewer_session", { viewer_id: "v" },
      "invalid args `viewerId` for command `end_viewer_session`: command end_viewer_session missing required key viewerId"],
    ["log_ui_event", { source: 1, failed: true, message: "m" },
      "invalid args `source` for command `log_ui_event`: invalid type: integer `1`, expected a string"],
    ["end_viewer_session", { viewerId: "v" }, "Session not found"],
    ["plugin:window|set_title", { label: "main", value: "x" }, "plugin:window|set_title not allowed"],
    ["plugin:opener|open_url", { url: "file:///etc/passwd" }, "Not allowed to open url file:///etc/passwd"],
  ];
  for (const [name, args, text] of errors) assert.deepEqual(await call(name, args), { err: text }, name);

  const status = await call("get_host_status", {});
  assert.equal(status.ok.signal_url, "ws://127.0.0.1:9/ws");
  const displays = await call("get_displays", {});
  assert.ok("ok" in displays || typeof displays.err === "string");
  assert.deepEqual(await call("plugin:deep-link|get_current", {}), { ok: null });
  assert.deepEqual(await call("plugin:autostart|is_enabled", {}), { ok: false });
  assert.deepEqual(await call("plugin:autostart|enable", {}), { ok: null });
  assert.deepEqual(await call("plugin:autostart|is_enabled", {}), { ok: true });

  // An event the page asks for comes back to its listener as a value.
  await call("plugin:event|emit", { event: "test://echo", payload: { a: [1, "</script>"] } });
  await page.waitForFunction(() => window.seen.some((e) => e.event === "test://echo"), null, { polling: 100, timeout: remaining(120_000) });
  const echo = await page.evaluate(() => window.seen.find((e) => e.event === "test://echo"));
  assert.deepEqual(echo, { event: "test://echo", payload: { a: [1, "</script>"] } });

  // Other origins never load in this window. The page has been used (the test's calls count
  // as gestures), so its navigation away asks first, the close guard, and the program stays.
  const before = page.url();
  await page.evaluate(() => { location.href = "https://example.invalid/away"; }).catch(() => {});
  await pause(1000);  // room for a navigation or an error page to commit, were one coming
  // The app is as it was: no other page and no error page in its place.
  assert.deepEqual(await page.evaluate(() => [location.href, window.ready]), [before, true]);
  assert.equal(page.url(), before);
  await browser.close().catch(() => {});

  for (const file of ["quorvane.log"]) {
    const text = readFileSync(join(home, ".quorvane", "logs", file), "utf8");
    assert.ok(text.includes("Quorvane 0.1.36 starting on linux (x86_64)"));
    assert.ok(text.includes("E2e: hello"));
    assert.ok(!text.includes(stored.pin), "no PIN in the log");
  }
  const hostLog = readFileSync(join(home, ".quorvane", "host.log"), "utf8");
  assert.ok(hostLog.includes(`[HOST] Quorvane starting with device_id: ${stored.device_id}`));
  assert.ok(!hostLog.includes(stored.pin));
  assert.ok(!output.text.includes(stored.pin), "no PIN on standard output");
  assert.ok(existsSync(join(home, "data", "applications", "com.quorvane.desktop.desktop")));

  // A second start hands over its link and exits 0.
  const second = spawn(program, ["QUORVANE://help/token1"], { env, stdio: "ignore" });
  assert.equal(await within("the second start to exit", new Promise((r) => second.on("exit", r))), 0);

  // The identity outlives the program, a rotated PIN too.
  ({ browser, page, call } = await appPage(chromium, devtools));
  const rotated = await call("rotate_pin", {});
  assert.equal(rotated.ok?.device_id, id.ok.device_id, JSON.stringify(rotated));
  assert.notEqual(rotated.ok.pin, stored.pin);
  await browser.close().catch(() => {});
  child.kill("SIGTERM");
  await within("the program to stop", child.exited);
  child = children.start(program, [], { env });
  output = capture(child);
  ({ browser, page, call } = await appPage(chromium, devtools));
  const again = await call("get_device_identity", {});
  assert.equal(again.ok.device_id, id.ok.device_id);
  assert.equal(again.ok.pin, rotated.ok.pin);
  await browser.close().catch(() => {});
}, { output: () => output });
