// Updates through the program: a local HTTPS host with a test authority serves the manifest
// and packages signed by the minisign tool. Refused packages leave the program file as it was;
// a good one replaces it, and the restart runs the new program file.
//   node update.e2e.mjs <quorvane> <playwright-core folder> <work folder>
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, linkSync, copyFileSync, statSync, existsSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { createHash } from "node:crypto";
import https from "node:https";
import assert from "node:assert/strict";
import net from "node:net";

const [built, pwFolder, workFolder] = process.argv.slice(2);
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
const run = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });

// The program file the update replaces: a link of the build's, so the build's stays.
const work = mkdtempSync(join(workFolder, "update-e2e-"));
const program = join(work, "quorvane");
try { linkSync(built, program); } catch { copyFileSync(built, program); chmodSync(program, 0o755); }
const digest = (p) => createHash("sha256").update(readFileSync(p)).digest("hex");
const original = digest(program);

// The test authority, the server's certificate, two signing keys.
writeFileSync(join(work, "san.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=update-e2e-ca"], work);
run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"], work);
run("openssl", ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext"], work);
for (const k of ["good", "other"]) run("minisign", ["-G", "-W", "-f", "-p", `${k}.pub`, "-s", `${k}.sec`], work);
const sign = (bytes, key) => {
  writeFileSync(join(work, "pkg"), bytes);
  run("minisign", ["-S", "-s", `${key}.sec`, "-m", "pkg", "-t", "quorvane update"], work);
  return readFileSync(join(work, "pkg.minisig"), "utf8");
};

const home = mkdtempSync(join(tmpdir(), "quorvane-update-"));
const marker = join(home, "restarted");
const newProgram = Buffer.from(`#!/bin/sh\necho "new program $*" > '${marker}'\n`);
const routes = new Map();
const server = https.createServer({ key: readFileSync(join(work, "server.key")), cert: readFileSync(join(work, "server.pem")) }, (req, res) => {
  const body = routes.get(req.url);
  if (body === undefined) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { "Content-Length": body.length });
  res.end(body);
});
const port = await new Promise((r) => server.listen(0, "127.0.0.1", () => r(server.address().port)));
const url = (path) => `https://localhost:${port}${path}`;
const manifest = (version, pkgUrl, signature, size) => JSON.stringify({
  version, notes: "Update notes", pub_date: "2026-12-16",
  platforms: { "linux-x86_64": { url: pkgUrl, signature, ...(size === undefined ? {} : { size }) } },
});

const devtools = await freePort();
const env = {
  ...process.env, HOME: home, XDG_RUNTIME_DIR: home, XDG_DATA_HOME: join(home, "data"),
  XDG_CONFIG_HOME: join(home, "config"), QUORVANE_WEBVIEW_HEADLESS: "1",
  QUORVANE_DEVTOOLS_PORT: String(devtools), QUORVANE_UI_FOLDER: join(here, "page"),
  QUORVANE_SIGNAL_URL: "ws://127.0.0.1:9/ws", QUORVANE_LOG: "info",
  QUORVANE_UPDATE_ENDPOINT: url("/latest.json"), QUORVANE_UPDATE_CA: join(work, "ca.pem"),
  QUORVANE_UPDATE_PUBKEY: readFileSync(join(work, "good.pub")).toString("base64"),
};
const child = spawn(program, ["--flag-kept"], { env, stdio: ["ignore", "pipe", "pipe"] });
let output = "";
child.stdout.on("data", (d) => (output += d));
child.stderr.on("data", (d) => (output += d));
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));

let failed = false;
try {
  const browser = await until("DevTools", () => chromium.connectOverCDP(`http://127.0.0.1:${devtools}`).catch(() => null));
  const page = await until("the page", () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("https://app.quorvane.invalid/")));
  await page.waitForFunction(() => window.ready === true);
  const call = (name, args = {}) => page.evaluate(([n, a]) =>
    window.__QUORVANE_NATIVE__.invoke(n, a).then((v) => ({ ok: v }), (e) => ({ err: e })), [name, args]);

  // Nothing newer: no offer, nothing to install.
  routes.set("/latest.json", manifest("0.1.36", url("/pkg"), sign(newProgram, "good")));
  assert.deepEqual(await call("plugin:updater|check"), { ok: null });
  routes.set("/latest.json", manifest("0.1.2", url("/pkg"), sign(newProgram, "good")));
  assert.deepEqual(await call("plugin:updater|download_and_install"), { err: "No update is available" });

  const changed = Buffer.from(newProgram);
  changed[changed.length - 2] ^= 1;
  const refusals = [
    ["bad signature", newProgram, url("/pkg"), sign(Buffer.from("other bytes"), "good"), undefined, /does not match the package/],
    ["another key", newProgram, url("/pkg"), sign(newProgram, "other"), undefined, /signed with another key/],
    ["changed byte", changed, url("/pkg"), sign(newProgram, "good"), undefined, /does not match the package/],
    ["http url", newProgram, `http://localhost:${port}/pkg`, sign(newProgram, "good"), undefined, /over HTTPS only/],
    ["oversize", newProgram, url("/pkg"), sign(newProgram, "good"), 10, /larger than 10 bytes/],
  ];
  for (const [name, served, pkgUrl, signature, size, error] of refusals) {
    routes.set("/pkg", served);
    routes.set("/latest.json", manifest("0.1.37", pkgUrl, signature, size));
    const offer = await call("plugin:updater|check");
    assert.equal(offer.ok?.available, true, name);
    const r = await call("plugin:updater|download_and_install");
    assert.match(String(r.err), error, name);
    assert.equal(digest(program), original, `${name}: the program file is untouched`);
  }
  assert.ok(!existsSync(marker), "nothing was run");

  // A good package: offered, installed over the program file, run by the restart.
  routes.set("/pkg", newProgram);
  routes.set("/latest.json", manifest("0.1.37", url("/pkg"), sign(newProgram, "good")));
  const offer = await call("plugin:updater|check");
  assert.equal(offer.ok.version, "0.1.37");
  assert.equal(offer.ok.currentVersion, "0.1.36");
  assert.equal(offer.ok.body, "Update notes");
  assert.equal(offer.ok.date, "2026-12-16");
  assert.deepEqual(await call("plugin:updater|download_and_install"), { ok: null });
  assert.deepEqual(readFileSync(program), newProgram);
  assert.equal(statSync(program).mode & 0o777, statSync(built).mode & 0o777);
  page.evaluate(() => window.__QUORVANE_NATIVE__.invoke("plugin:process|restart", {})).catch(() => {});
  assert.equal(await exited, 0);
  assert.equal(readFileSync(marker, "utf8"), "new program --flag-kept\n");
  await browser.close().catch(() => {});
  console.log("update e2e passed");
} catch (e) {
  failed = true;
  console.error(e);
  console.error(output);
} finally {
  if (child.exitCode === null) child.kill("SIGTERM");
  await exited;
  server.close();
  // The link would keep an old build's program alive.
  rmSync(work, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
