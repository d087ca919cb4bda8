// Updates through the program: a local HTTPS host with a test authority serves the manifest
// and packages signed by the minisign tool. Refused packages leave the program file as it was;
// a good one replaces it, and the restart runs the new program file.
//   node update.e2e.mjs <quorvane> <playwright-core folder> <work folder>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, linkSync, copyFileSync, statSync, existsSync, chmodSync, rmSync } from "node:fs";
import { join } from "node:path";
import https from "node:https";
import assert from "node:assert/strict";
import { Children, appPage, capture, freePort, playwright, programEnv, runTest, within } from "./harness.mjs";

const [built, pwFolder, workFolder] = process.argv.slice(2);
const { chromium } = playwright(pwFolder);
const run = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });

// The program file the update replaces: a link of the build's, so the build's stays.
const work = mkdtempSync(join(workFolder, "update-e2e-"));
const program = join(work, "quorvane");
try { linkSync(built, program); } catch { copyFileSync(built, program); chmodSync(program, 0o755); }
// The program file as it stands: an install renames a new file over it (another inode) and a
// write in place changes its time; hashing a debug build's gigabyte each round would not scale.
const identity = (p) => { const s = statSync(p, { bigint: true }); return `${s.ino}:${s.size}:${s.mtimeNs}`; };
const original = identity(program);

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

const devtools = await freePort();
const { home, env } = programEnv("quorvane-update-", {
  QUORVANE_WEBVIEW_HEADLESS: "1", QUORVANE_DEVTOOLS_PORT: String(devtools),
});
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

Object.assign(env, {
  QUORVANE_UPDATE_ENDPOINT: url("/latest.json"), QUORVANE_UPDATE_CA: join(work, "ca.pem"),
  QUORVANE_UPDATE_PUBKEY: readFileSync(join(work, "good.pub")).toString("base64"),
});
const children = new Children();
const child = children.start(program, ["--flag-kept"], { env });
const output = capture(child);

await runTest("update e2e", children, async () => {
  const { browser, page, call } = await appPage(chromium, devtools);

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
    assert.equal(identity(program), original, `${name}: the program file is untouched`);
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
  assert.equal(await within("the program to restart", child.exited), 0);
  assert.equal(readFileSync(marker, "utf8"), "new program --flag-kept\n");
  await browser.close().catch(() => {});
}, {
  output: () => output,
  cleanup: () => {
    server.close();
    // The link would keep an old build's program alive.
    rmSync(work, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  },
});
