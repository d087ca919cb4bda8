// Whole sessions through the program: it hosts its Xvfb screen through the embedded signaling
// server in the test's own namespace (headless window), and a headless-Chromium viewer with the
// key exchange (tests/e2e/host/session_viewer.py) is admitted, once by the page's answer to a
// "prompt" and once by its PIN. The page hears each session connect with its record; call
// signals go both ways between the viewer's "control" and the page; the host's end reaches the
// viewer as StopSession and "Ended by host", the viewer's own end the page as well.
//   run_in_netns.sh node session.e2e.mjs <quorvane> <playwright-core folder>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Children, appPage, capture, freePort, here, playwright, programEnv, remaining, runTest, startDisplay, until } from "./harness.mjs";
import { Child } from "../viewer/hostdesk.mjs";

const [program, pwFolder] = process.argv.slice(2);
const { chromium } = playwright(pwFolder);
const signalUrl = "ws://localhost:3000/ws";
const viewerScript = join(here, "..", "host", "session_viewer.py");
const deviceId = "271828182";
const pin = "mnp234";

const children = new Children();
const { DISPLAY } = await startDisplay(children);
const devtools = await freePort();
const { home, env } = programEnv("quorvane-session-", {
  DISPLAY, QUORVANE_WEBVIEW_HEADLESS: "1", QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_SIGNAL_URL: signalUrl,
});
// With an unattended password a code proves itself; "prompt" still asks the page.
mkdirSync(join(home, ".quorvane"), { mode: 0o700 });
writeFileSync(join(home, ".quorvane", "identity.json"), JSON.stringify({
  device_id: deviceId, pin, unattended_password: "Lantern-Quay-7",
  device_key: "00112233445566778899aabbccddeeff", account_secret: null,
}), { mode: 0o600 });
const child = children.start(program, [], { env });
const output = capture(child);
const viewers = [];
const quorvaneLog = () => readFileSync(join(home, ".quorvane", "logs", "quorvane.log"), "utf8");

// The viewer's next line matching `pattern` from its `mark` on.
const line = (v, pattern, ms = 120_000) => v.waitLine(pattern, { from: v.at, ms: remaining(ms) }).then((m) => {
  v.at = v.lines.findIndex((l, i) => i >= v.at && pattern.test(l)) + 1;
  return m;
});

await runTest("session e2e", children, async () => {
  const { page, call } = await appPage(chromium, devtools);
  page.on("console", (m) => { output.text += `[page] ${m.text()}\n`; });
  let seen = [];
  const event = (name, test = () => true, ms = 120_000) => until(() => `the event ${name} (seen ${JSON.stringify(seen)})`, async () => {
    seen = await page.evaluate(() => window.seen);
    return seen.filter((e) => e.event === name).map((e) => e.payload).find(test);
  }, ms);
  await until("the host online", async () => (await call("get_host_status")).ok?.signaling_connected);
  const startViewer = (kind, secret) => {
    const v = new Child(`${kind} viewer`, ["/usr/bin/python3", viewerScript, signalUrl, deviceId, kind, secret, "chromium"], env);
    v.at = 0;
    viewers.push(v);
    return v;
  };
  const sessionKeys = ["viewer_id", "caller_name", "auth_type", "session_kind", "permissions", "connected", "authenticated", "started_at"];

  // "prompt": the page admits it; its record arrives once the connection is up.
  const prompted = startViewer("prompt", "");
  const asked = await event("host://incoming", (r) => r.auth_type === "prompt");
  const granted = { keyboard_mouse: true, clipboard: false, file_transfer: true, system_keys: false, tunneling: false };
  const before = Math.floor(Date.now() / 1000);
  assert.deepEqual(await call("respond_incoming", { viewerId: asked.viewer_id, accepted: true, permissions: granted }), { ok: null });
  assert.equal((await line(prompted, /^RESPONSE (.*)/))[1], "accepted");
  await line(prompted, /^ANSWERED/);
  const connected = await event("host://session-connected", (s) => s.viewer_id === asked.viewer_id);
  assert.deepEqual(Object.keys(connected), sessionKeys);
  assert.deepEqual({ ...connected, started_at: 0 }, {
    viewer_id: asked.viewer_id, caller_name: "Full Path", auth_type: "prompt", session_kind: "desktop",
    permissions: granted, connected: true, authenticated: true, started_at: 0,
  });
  assert.ok(Number.isInteger(connected.started_at) && Math.abs(connected.started_at - before) <= 120, `started_at ${connected.started_at}`);

  // Call signals both ways, the data as sent.
  const fromViewer = { kind: "offer", sdp: "v=0\r\n", nested: [1, null, { ok: true }] };
  prompted.write(`CALL ${JSON.stringify(fromViewer)}\n`);
  assert.deepEqual(await event("host://call-signal", (c) => c.viewer_id === asked.viewer_id),
    { viewer_id: asked.viewer_id, data: fromViewer });
  const fromHost = { kind: "answer", candidates: ["a", "b"], muted: false };
  assert.deepEqual(await call("send_call_signal", { viewerId: asked.viewer_id, data: fromHost }), { ok: null });
  assert.deepEqual(JSON.parse((await line(prompted, /^CALL (.*)/))[1]), fromHost);

  // The host ends it: StopSession and "Ended by host" for the viewer, the same reason for the
  // page, in the log, and the session gone from the list.
  assert.deepEqual(await call("end_viewer_session", { viewerId: asked.viewer_id }), { ok: null });
  await line(prompted, /^STOP$/);
  assert.equal((await line(prompted, /^END (.*)/))[1], "Ended by host");
  assert.deepEqual(await event("host://session-ended", (e) => e.viewer_id === asked.viewer_id),
    { viewer_id: asked.viewer_id, reason: "Ended by host" });
  assert.ok(quorvaneLog().includes(`Session ${asked.viewer_id} ending: Ended by host`), "the host's log names the end");
  assert.deepEqual(await call("list_sessions"), { ok: [] });

  // A code: admitted at once, proved on "control", then ended by the viewer; the page hears the
  // reason the viewer was told.
  const coded = startViewer("pin", pin);
  const auto = await event("host://auto-accepted", (r) => r.auth_type === "pin");
  assert.equal((await line(coded, /^RESPONSE (.*)/))[1], "accepted");
  const second = await event("host://session-connected", (s) => s.viewer_id === auto.viewer_id);
  // Connected before the proof, which runs over the connection.
  assert.deepEqual([second.auth_type, second.connected, second.authenticated, second.permissions],
    ["pin", true, false, auto.default_permissions]);
  assert.equal((await line(coded, /^PROVED (.*)/))[1], "True");
  await until("the session proved", async () => (await call("list_sessions")).ok?.[0]?.authenticated === true);
  coded.write("STOP\n");
  const told = (await line(coded, /^END (.*)/))[1];
  assert.deepEqual(await event("host://session-ended", (e) => e.viewer_id === auto.viewer_id),
    { viewer_id: auto.viewer_id, reason: told });
  assert.equal(told, "Viewer disconnected");
  assert.deepEqual(await call("list_sessions"), { ok: [] });
  // No code or password in the logs or on standard output.
  const logs = [quorvaneLog(), readFileSync(join(home, ".quorvane", "host.log"), "utf8"), output.text];
  for (const secret of [pin, "Lantern-Quay-7"])
    assert.ok(logs.every((text) => !text.includes(secret)), "a secret was logged");
}, {
  output: () => ({ text: `${output.text}\n${viewers.map((v) => `[${v.name}] ${v.lines.join("\n")}\n${v.stderr.slice(-4000)}`).join("\n")}` }),
  cleanup: () => Promise.all(viewers.map((v) => v.stop("\n"))),
});
