// Links and the opener through the program, headless: the handler entry made default (asked of
// xdg-mime), a "quorvane://" link opened by the real xdg-open with the program running (the
// deep-link event) and not (the link as the started program's current link), and the page's
// links, open_url, open_local_path and open_log_folder reaching a stand-in xdg-open on PATH
// that records its arguments (no session bus here: reveal opens the holding folder).
//   node links.e2e.mjs <quorvane> <playwright-core folder>
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync, chmodSync, existsSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Children, appPage, capture, freePort, playwright, programEnv, remaining, runTest, until, within } from "./harness.mjs";

const [program, pwFolder] = process.argv.slice(2);
const { chromium } = playwright(pwFolder);
const devtools = await freePort();
const { home, env } = programEnv("quorvane-links-", {
  QUORVANE_WEBVIEW_HEADLESS: "1", QUORVANE_DEVTOOLS_PORT: String(devtools),
});
const bin = join(home, "bin");
mkdirSync(bin);
const opened = join(home, "opened");
writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
chmodSync(join(bin, "xdg-open"), 0o755);
env.PATH = `${bin}:${env.PATH}`;
// The real opener for the test's own links: generic mode, which only needs a display's name.
// No browser of its fallbacks may start should it find no handler.
const realEnv = { ...env, DISPLAY: ":99", BROWSER: "/bin/false" };
const openerLines = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
const children = new Children();
const child = children.start(program, [], { env });
let output = capture(child);

await runTest("links e2e", children, async () => {
  let { browser, page, call } = await appPage(chromium, devtools);
  const entry = readFileSync(join(home, "data", "applications", "com.quorvane.desktop.desktop"), "utf8");
  assert.ok(entry.includes(`\nExec=${program} %u\n`), entry);
  assert.ok(entry.includes("\nMimeType=x-scheme-handler/quorvane;\n"), entry);
  const query = execFileSync("xdg-mime", ["query", "default", "x-scheme-handler/quorvane"], { env: realEnv, encoding: "utf8", timeout: 30_000 });
  assert.equal(query.trim(), "com.quorvane.desktop.desktop");

  // Running: the opener's start hands the link over and ends; the page hears it. A start of
  // the program itself with the scheme in capitals: lower-cased (browsers lower it before
  // the opener sees it, which matches the handler's type only so).
  const first = children.start("/usr/bin/xdg-open", ["quorvane://help/first-token"], { env: realEnv });
  assert.equal(await within("xdg-open with the program running", first.exited), 0);
  const upper = children.start(program, ["QUORVANE://help/Second-Token"], { env });
  assert.equal(await within("the second start to exit", upper.exited), 0);
  const links = () => page.evaluate(() => window.seen.filter((e) => e.event === "deep-link://new-url").map((e) => e.payload));
  await until(async () => `two deep-link events, not ${JSON.stringify(await links())}`, async () => (await links()).length >= 2, 60_000);
  assert.deepEqual(await links(), [["quorvane://help/first-token"], ["quorvane://help/Second-Token"]]);
  assert.deepEqual(await call("plugin:deep-link|get_current"), { ok: ["quorvane://help/Second-Token"] });

  // The page's ways out: a link for a new window, open_url, and the file manager's fallback.
  await page.click("#out");
  assert.deepEqual(await call("plugin:opener|open_url", { url: "mailto:someone@example.invalid" }), { ok: null });
  mkdirSync(join(home, "docs, old"));
  writeFileSync(join(home, "docs, old", "report.txt"), "x");
  assert.deepEqual(await call("open_local_path", { path: join(home, "docs, old", "report.txt") }), { ok: null });
  assert.deepEqual(await call("open_local_path", { path: join(home, "missing.txt") }), { err: "path doesn't exist" });
  assert.deepEqual(await call("open_local_path", { path: "docs" }), { err: "Only absolute paths are accepted" });
  assert.deepEqual(await call("open_log_folder"), { ok: null });
  const expected = ["https://example.invalid/x", "mailto:someone@example.invalid", join(home, "docs, old"), join(home, ".quorvane", "logs")];
  await until(() => `the stand-in opener's record ${JSON.stringify(openerLines())}`, () => openerLines().length >= expected.length, 60_000);
  assert.deepEqual(openerLines().sort(), [...expected].sort());

  assert.deepEqual(await call("plugin:process|exit", { code: 0 }).catch(() => ({ ok: null })), { ok: null });
  assert.equal(await within("the program to exit", child.exited), 0);
  await browser.close().catch(() => {});

  // Not running: the opener starts the program with the link, which the page reads.
  const second = children.start("/usr/bin/xdg-open", ["quorvane://help/third-token"], { env: realEnv });
  output = capture(second);
  ({ browser, page, call } = await appPage(chromium, devtools));
  assert.deepEqual(await call("plugin:deep-link|get_current"), { ok: ["quorvane://help/third-token"] });
  await call("plugin:process|exit", { code: 0 }).catch(() => {});
  assert.equal(await within("xdg-open to end with the program", second.exited), 0);
  await browser.close().catch(() => {});
}, { output: () => output });
