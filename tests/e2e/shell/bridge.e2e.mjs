// The program headless with a test page: commands, plug-in commands and events through the
// bridge, exact error texts, and the refusals of the lock-down. Driven through the program's
// own window over a loopback DevTools port (a development setting).
//   node bridge.e2e.mjs <quorvane> <playwright-core folder>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync } from "node:fs";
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

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});

const home = mkdtempSync(join(tmpdir(), "quorvane-e2e-"));
const devtools = await freePort();
const env = {
  ...process.env, HOME: home, XDG_RUNTIME_DIR: home, XDG_DATA_HOME: join(home, "data"),
  XDG_CONFIG_HOME: join(home, "config"), QUORVANE_WEBVIEW_HEADLESS: "1",
  QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_UI_FOLDER: join(here, "page"),
  QUORVANE_SIGNAL_URL: "ws://127.0.0.1:9/ws", QUORVANE_LOG: "info",
};
const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
let output = "";
child.stdout.on("data", (d) => (output += d));
child.stderr.on("data", (d) => (output += d));
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));

async function connect() {
  for (let i = 0; i < 600; i++) {
    try { return await chromium.connectOverCDP(`http://127.0.0.1:${devtools}`); } catch { await new Promise((r) => setTimeout(r, 100)); }
  }
  throw new Error("no DevTools port");
}

let failed = false;
try {
  const browser = await connect();
  let page;
  for (let i = 0; i < 600 && !page; i++) {
    page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("https://app.quorvane.invalid/"));
    if (!page) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(page, "the app page loads");
  await page.waitForFunction(() => window.ready === true);
  const call = (name, args) => page.evaluate(([n, a]) =>
    window.__QUORVANE_NATIVE__.invoke(n, a).then((v) => ({ ok: v }), (e) => ({ err: e })), [name, args]);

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
  await page.waitForFunction(() => window.seen.some((e) => e.event === "test://echo"));
  const echo = await page.evaluate(() => window.seen.find((e) => e.event === "test://echo"));
  assert.deepEqual(echo, { event: "test://echo", payload: { a: [1, "</script>"] } });

  // Other origins never load in this window.
  const before = page.url();
  await page.evaluate(() => { location.href = "https://example.invalid/elsewhere"; }).catch(() => {});
  for (let i = 0; i < 600 && !output.includes("refused a navigation to https://example.invalid/elsewhere"); i++)
    await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 500));  // room for an error page to commit, were one coming
  // The refused navigation leaves the app as it was: no error page in its place.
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
  assert.ok(!output.includes(stored.pin), "no PIN on standard output");
  assert.ok(existsSync(join(home, "data", "applications", "com.quorvane.desktop.desktop")));

  // A second start hands over its link and exits 0.
  const second = spawn(program, ["QUORVANE://help/token1"], { env, stdio: "ignore" });
  const code = await new Promise((resolve) => second.on("exit", resolve));
  assert.equal(code, 0);
  console.log("bridge e2e passed");
} catch (e) {
  failed = true;
  console.error(e);
  console.error(output);
} finally {
  child.kill("SIGTERM");
  await exited;
}
process.exit(failed ? 1 : 0);
