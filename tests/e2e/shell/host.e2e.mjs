// The program hosting through its embedded signaling server (ws://localhost:3000/ws, in the
// test's own network namespace), headless: the page reaches the server on loopback and on a
// private address; scripted viewers ask as "prompt" (the page is asked, accepts or declines)
// and as "help" (admitted at once); then every one of the 39 commands reaches the bridge
// with its answer or its error.
//   run_in_netns.sh node host.e2e.mjs <quorvane> <playwright-core folder>
import { mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import { Children, appPage, capture, freePort, playwright, programEnv, runTest, until } from "./harness.mjs";

const [program, pwFolder] = process.argv.slice(2);
const { chromium } = playwright(pwFolder);
const WebSocket = createRequire(join(resolve(pwFolder), "..", "..", "package.json"))("ws");
const signalUrl = "ws://localhost:3000/ws";
const privateUrl = "ws://10.77.0.1:3000/ws";

// A viewer speaking the signaling protocol by hand.
class Viewer {
  constructor(url) {
    this.got = [];
    this.ws = new WebSocket(url);
    this.ws.on("message", (d) => this.got.push(JSON.parse(d.toString("utf8"))));
    this.opened = new Promise((ok, fail) => { this.ws.on("open", ok); this.ws.on("error", fail); });
  }
  send(type, payload) { this.ws.send(JSON.stringify({ type, payload })); }
  next(what, test, ms = 60_000) {
    return until(() => `${what} (the viewer got ${JSON.stringify(this.got)})`, () => this.got.find(test), ms);
  }
  close() { this.ws.terminate(); }
}

const devtools = await freePort();
const { home, env } = programEnv("quorvane-host-", {
  QUORVANE_WEBVIEW_HEADLESS: "1", QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_SIGNAL_URL: signalUrl,
});
const children = new Children();
const child = children.start(program, [], { env });
const output = capture(child);
const viewers = [];

await runTest("host e2e", children, async () => {
  const { browser, page, call } = await appPage(chromium, devtools);
  page.on("console", (m) => { output.text += `[page] ${m.text()}\n`; });
  const events = (name) => page.evaluate((n) => window.seen.filter((e) => e.event === n).map((e) => e.payload), name);
  let seen = [];
  const event = (name, test = () => true, ms = 90_000) => until(() => `the event ${name} (seen ${JSON.stringify(seen)})`, async () => {
    seen = await page.evaluate(() => window.seen);
    return seen.filter((e) => e.event === name).map((e) => e.payload).find(test);
  }, ms);
  const id = (await call("get_device_identity")).ok;
  const deviceId = id.device_id.replaceAll(" ", "");
  // The host was registered before the page ran; a restart shows the page its events.
  await until("the host online", async () => (await call("get_host_status")).ok?.signaling_connected);
  assert.deepEqual(await call("set_unattended_password", { password: null }), { ok: null });
  assert.equal(await event("host://registered"), deviceId);
  assert.equal(await event("host://signaling", (v) => v === true), true);
  await until("the host online again", async () => (await call("get_host_status")).ok?.signaling_connected);

  // The page reaches the embedded server on loopback and on this computer's private address.
  for (const url of [signalUrl, privateUrl]) {
    const reached = await page.evaluate((u) => new Promise((done) => {
      const ws = new WebSocket(u);
      ws.onopen = () => { ws.send(JSON.stringify({ type: "Ping" })); };
      ws.onmessage = (m) => { ws.close(); done(JSON.parse(m.data).type); };
      ws.onerror = () => done("error");
      setTimeout(() => done("no answer"), 30_000);
    }), url);
    assert.equal(reached, "Pong", `the page's socket to ${url}`);
  }

  // "prompt": the page is asked, and its acceptance admits the viewer.
  const defaults = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false };
  const prompt = new Viewer(signalUrl);
  viewers.push(prompt);
  await prompt.opened;
  prompt.send("ConnectToHost", { target_id: deviceId, pin: "", auth_kind: "prompt", caller_name: "Scripted Viewer" });
  const asked = await event("host://incoming");
  assert.deepEqual(Object.keys(asked), ["viewer_id", "caller_name", "auth_type", "session_kind", "default_permissions"]);
  assert.deepEqual({ ...asked, viewer_id: undefined }, {
    viewer_id: undefined, caller_name: "Scripted Viewer", auth_type: "prompt", session_kind: "desktop", default_permissions: defaults,
  });
  const granted = { ...defaults, file_transfer: false };
  assert.deepEqual(await call("respond_incoming", { viewerId: asked.viewer_id, accepted: true, permissions: granted }), { ok: null });
  const response = await prompt.next("the acceptance", (m) => m.type === "ConnectionResponse");
  assert.equal(response.payload.accepted, true, JSON.stringify(response));
  const started = await event("host://session-started", (s) => s.viewer_id === asked.viewer_id);
  assert.equal(started.auth_type, "prompt");
  assert.equal(started.authenticated, true);
  assert.deepEqual(started.permissions, granted);
  assert.deepEqual(await call("respond_incoming", { viewerId: asked.viewer_id, accepted: true }), { err: "No pending request for this viewer" });
  // Without a screen to capture here the session ends by itself; the page hears it.
  const ended = await event("host://session-ended", (e) => e.viewer_id === asked.viewer_id);
  assert.equal(typeof ended.reason, "string");

  // A declined "prompt" is told so.
  const declined = new Viewer(signalUrl);
  viewers.push(declined);
  await declined.opened;
  declined.send("ConnectToHost", { target_id: deviceId, pin: "", auth_kind: "prompt", caller_name: "Second Viewer" });
  const second = await event("host://incoming", (r) => r.caller_name === "Second Viewer");
  assert.deepEqual(await call("respond_incoming", { viewerId: second.viewer_id, accepted: false }), { ok: null });
  const refusal = await declined.next("the refusal", (m) => m.type === "ConnectionResponse");
  assert.deepEqual([refusal.payload.accepted, refusal.payload.reason], [false, "The host declined the connection"]);

  // "help" after arming: admitted without asking.
  const arm = (await call("help_arm")).ok;
  assert.deepEqual(Object.keys(arm), ["device_id", "device_key", "secret", "hostname"]);
  assert.match(arm.secret, /^[a-km-np-zA-HJ-NP-Z2-9]{24}$/);
  const helper = new Viewer(signalUrl);
  viewers.push(helper);
  await helper.opened;
  helper.send("ConnectToHost", { target_id: deviceId, pin: "", auth_kind: "help", caller_name: "Helper" });
  const auto = await event("host://auto-accepted", (r) => r.caller_name === "Helper");
  assert.equal(auto.auth_type, "help");
  assert.deepEqual(auto.default_permissions, defaults);
  assert.equal((await helper.next("the help acceptance", (m) => m.type === "ConnectionResponse")).payload.accepted, true);
  assert.ok(!(await events("host://incoming")).some((r) => r.caller_name === "Helper"), "help asks nobody");

  // Every command reaches the bridge: an answer, or the error it gives for these arguments.
  const folder = join(home, "files");
  mkdirSync(folder);
  const file = join(folder, "a.txt");
  const ok = (check = () => true) => ({ check });
  const err = (text) => ({ text });
  const commands = [
    ["get_device_identity", {}, ok((v) => v.device_id === id.device_id)],
    ["get_host_status", {}, ok((v) => v.running && v.signaling_connected && v.signal_url === signalUrl)],
    ["list_sessions", {}, ok(Array.isArray)],
    ["get_signaling_status", {}, ok((v) => typeof v === "object" && v !== null)],
    ["local_network", {}, ok()],
    ["request_ice_servers", {}, ok(Array.isArray)],
    ["get_displays", {}, null],
    ["get_available_displays", {}, null],
    ["get_windows", {}, null],
    ["get_permissions", {}, ok((v) => v.screen_recording && v.accessibility)],
    ["request_permission", { kind: "camera" }, err("unknown permission: camera")],
    ["viewer_pressed_recently", {}, ok((v) => v === false)],
    ["help_disarm", {}, ok((v) => v === null)],
    ["set_account_access", { secret: null }, ok((v) => v === null)],
    ["resume_account_access", {}, ok((v) => v === false)],
    ["log_ui_event", { source: "viewer", failed: true, message: "from the sweep" }, ok((v) => v === null)],
    ["log_update_event", { failed: false, message: "update from the sweep" }, ok((v) => v === null)],
    ["end_viewer_session", { viewerId: "viewer-0" }, err("Session not found")],
    ["set_session_permissions", { viewerId: "viewer-0", permissions: defaults }, err("Session not found")],
    ["send_call_signal", { viewerId: "viewer-0", data: { kind: "offer" } }, err("Session not found")],
    ["tunnel_list", {}, ok((v) => Array.isArray(v) && v.length === 0)],
    ["tunnel_disconnect", { sessionId: "none" }, err("Tunnel not found")],
    ["tunnel_connect", {}, err("invalid args `args` for command `tunnel_connect`: command tunnel_connect missing required key args")],
    ["get_local_roots", {}, ok((v) => v[0].name === "Home")],
    ["create_local_directory", { path: join(folder, "sub") }, ok((v) => v === null)],
    ["write_local_file_chunk", { path: file, dataBase64: "aGVsbG8=", append: false }, ok((v) => v === 5)],
    ["write_local_file_chunk", { path: file, dataBase64: "IQ==", append: true }, ok((v) => v === 6)],
    ["get_local_file_size", { path: file }, ok((v) => v === 6)],
    ["read_local_file_chunk", { path: file, offset: 1, length: 4 }, ok((v) => v === "ZWxsbw==")],
    ["read_local_file_chunk", { path: file, offset: 0, length: 4 * 1024 * 1024 + 1 }, { anyErr: true }],
    ["list_local_directory", { path: folder }, ok((v) => v.path === folder && v.entries.map((e) => e.name).join() === "sub,a.txt")],
    ["read_local_directory", { path: folder }, ok((v) => v.length === 2)],
    ["delete_local_entry", { path: join(folder, "sub") }, ok((v) => v === null)],
    ["open_local_path", { path: join(folder, "missing") }, err("path doesn't exist")],
    ["open_log_folder", {}, null],
    ["start_host_session", { args: { signalUrl, displayId: 1, allowControl: true, quality: "balanced" } }, ok((v) => v === "Host session updated")],
    ["set_unattended_password", { password: null }, ok((v) => v === null)],
    ["rotate_pin", {}, ok((v) => v.device_id === id.device_id && v.pin !== id.pin)],
    ["stop_host_session", {}, ok((v) => v === null)],
    ["respond_incoming", { viewerId: "viewer-0", accepted: false }, err("No pending request for this viewer")],
    ["help_arm", {}, err("The host is not running")],
  ];
  const called = new Set();
  for (const [name, args, expect] of commands) {
    const got = await call(name, args);
    called.add(name);
    const shown = `${name} ${JSON.stringify(args)} answered ${JSON.stringify(got)}`;
    if (expect === null) assert.ok("ok" in got || typeof got.err === "string", shown);
    else if (expect.anyErr) assert.equal(typeof got.err, "string", shown);
    else if (expect.text) assert.deepEqual(got, { err: expect.text }, shown);
    else assert.ok("ok" in got && expect.check(got.ok), shown);
  }
  assert.equal(called.size, 39, "every command of the page");
  await browser.close().catch(() => {});
  // No code or secret in the logs or on standard output.
  const logs = [readFileSync(join(home, ".quorvane", "logs", "quorvane.log"), "utf8"),
    readFileSync(join(home, ".quorvane", "host.log"), "utf8"), output.text];
  for (const secret of [id.pin, arm.secret])
    assert.ok(logs.every((text) => !text.includes(secret)), "a secret was logged");
}, {
  output: () => output,
  cleanup: () => {
    for (const v of viewers) v.close();
  },
});
