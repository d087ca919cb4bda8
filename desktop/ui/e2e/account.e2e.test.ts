// @vitest-environment node
// The keys database and the secret store in Debian's Chromium: real IndexedDB, real CryptoKeys,
// a profile on disk that a second browser start reads again.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebService } from "../../../tests/e2e/web-service/server.mjs";

const chromiumPath = process.env.TQ_CHROMIUM ?? "/usr/bin/chromium";
const args = [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

let service: Awaited<ReturnType<typeof startWebService>>;
let work: string;
let profileDir: string;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "quorvane-account-"));
  profileDir = join(work, "profile");
  const app = join(work, "app");
  await build({
    configFile: false,
    logLevel: "silent",
    build: {
      outDir: app,
      emptyOutDir: true,
      lib: { entry: join(__dirname, "accountProbe.ts"), formats: ["es"], fileName: () => "probe.js" },
    },
  });
  const { writeFileSync } = await import("node:fs");
  writeFileSync(join(app, "index.html"), '<!doctype html><title>probe</title><script type="module" src="./probe.js"></script>');
  // Loopback http is a secure context, so WebCrypto and IndexedDB work as in the program.
  service = await startWebService({ appDir: app });
}, 600_000);

afterAll(async () => {
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function withBrowser<T>(use: (page: Page) => Promise<T>): Promise<T> {
  const context: BrowserContext = await chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args });
  try {
    context.setDefaultTimeout(0);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${service.url}/app/`);
    await page.waitForFunction(() => document.title === "probe ready");
    return await use(page);
  } finally {
    await context.close();
  }
}

/** Every file of the profile, searched for a text. */
function profileHolds(text: string): string[] {
  const hits: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const s = statSync(path, { throwIfNoEntry: false });
      if (!s) continue;
      if (s.isDirectory()) walk(path);
      else if (s.size < 50 << 20 && readFileSync(path).includes(Buffer.from(text))) hits.push(path);
    }
  };
  walk(profileDir);
  return hits;
}

describe("account stores in Chromium", { timeout: 600_000 }, () => {
  it("keep non-extractable keys and sealed secrets across a browser restart, and nothing in the clear", async () => {
    const email = "Ada@Example.test";
    const { saved, sealed } = await withBrowser((page) =>
      page.evaluate(async (e) => {
        const p = (window as any).probe;
        const r = await p.saveKeys(e, "correct horse");
        await p.setSecrets({ token: "tok-secret-1234567890", "code:123456789:pin": "pin-secret-k7m3pq" });
        return r;
      }, email),
    );
    expect(saved).toBe(true);

    const again = await withBrowser((page) =>
      page.evaluate(async ([e, s]) => {
        const p = (window as any).probe;
        return {
          mine: await p.openWithStored(e, s),
          other: await p.openWithStored("bob@example.test", s),
          secrets: await p.readSecrets(),
          raw: await p.rawDatabases(),
        };
      }, [" ada@example.test ", sealed] as const),
    );
    expect(again.mine).toEqual({ found: true, extractable: false, legacy: false, code: "k7m3pq" });
    expect(again.other).toEqual({ found: false });
    expect(again.secrets).toEqual({ token: "tok-secret-1234567890", "code:123456789:pin": "pin-secret-k7m3pq" });
    expect(again.raw.secrets.key).toEqual([{ cryptoKey: false }]);
    expect(JSON.stringify(again.raw)).not.toMatch(/tok-secret|pin-secret/);
    expect(profileHolds("tok-secret-1234567890")).toEqual([]);
    expect(profileHolds("pin-secret-k7m3pq")).toEqual([]);

    const cleared = await withBrowser((page) =>
      page.evaluate(async (e) => {
        const p = (window as any).probe;
        await p.clearKeys();
        return p.openWithStored(e, "");
      }, email),
    );
    expect(cleared).toEqual({ found: false });
  });
});
