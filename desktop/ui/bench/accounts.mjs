// Account keys in headless Chromium: the cost of a derivation against OpenSSL's scrypt with the
// same parameters (Node's crypto.scrypt), and how long the page goes without a frame while a
// sign-in derives, against one synchronous scrypt call in the same page. Rounds alternate.
//   node bench/accounts.mjs [rounds]
import crypto from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { startWebService } from "../../../tests/e2e/web-service/server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const rounds = Number(process.argv[2] ?? 10);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), "quorvane-bench-accounts-"));
const app = join(work, "app");
await build({
  configFile: false,
  logLevel: "silent",
  build: { outDir: app, emptyOutDir: true, lib: { entry: join(here, "..", "e2e", "accountProbe.ts"), formats: ["es"], fileName: () => "probe.js" } },
});
writeFileSync(join(app, "index.html"), '<!doctype html><title>probe</title><script type="module" src="./probe.js"></script>');
const service = await startWebService({ appDir: app });
const browser = await chromium.launch({
  executablePath: process.env.TQ_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  await page.goto(`${service.url}/app/`);
  await page.waitForFunction(() => document.title === "probe ready");

  const openssl = () =>
    new Promise((resolve, reject) => {
      const start = performance.now();
      crypto.scrypt("bench password", "quorvane-vault:bench@example.test", 32, { N: 1 << 15, r: 8, p: 1, maxmem: 64 << 20 }, (e) =>
        e ? reject(e) : resolve(performance.now() - start));
    });
  const ours = [], anchor = [], gapAsync = [], gapSync = [];
  await page.evaluate(() => window.probe.timeDerive("warm@example.test", "warm"));
  for (let i = 0; i < rounds; i++) {
    ours.push(await page.evaluate(() => window.probe.timeDerive("bench@example.test", "bench password")));
    anchor.push(await openssl());
    gapAsync.push(await page.evaluate(() => window.probe.frameGap("derive")));
    gapSync.push(await page.evaluate(() => window.probe.frameGap("sync")));
  }
  const row = (name, xs) => console.log(`${name.padEnd(44)} ${median(xs).toFixed(1).padStart(9)} ms  (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`);
  console.log(`account keys, ${rounds} alternating rounds, medians`);
  row("deriveAccountKeys in Chromium", ours);
  row("crypto.scrypt (OpenSSL), same parameters", anchor);
  row("longest frame gap, sign-in derivation", gapAsync);
  row("longest frame gap, one synchronous scrypt", gapSync);
  const goal = (name, a, b, target) => {
    const ratio = a / b;
    console.log(`goal ${name}: ours ${a.toFixed(1)} ms, anchor ${b.toFixed(1)} ms, ratio ${ratio.toFixed(3)} (target <= ${target}) ${ratio <= target ? "PASS" : "FAIL"}`);
  };
  goal("derive-keys", median(ours), median(anchor), 1.5);
  goal("sign-in-responsive", median(gapAsync), median(gapSync), 0.25);
} finally {
  await browser.close();
  await service.close();
  rmSync(work, { recursive: true, force: true });
}
