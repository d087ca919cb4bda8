// @vitest-environment node
// Two ends of a call in Debian's Chromium over a real RTCPeerConnection with fake media, their
// signals relayed by the test; loopback only (no ICE servers: host candidates).
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebService } from "../../../../tests/e2e/web-service/server.mjs";

const chromiumPath = process.env.TQ_CHROMIUM ?? "/usr/bin/chromium";
const args = [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--use-fake-device-for-media-stream",
];

let service: Awaited<ReturnType<typeof startWebService>>;
let work: string;
let browser: Browser;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "quorvane-call-"));
  const app = join(work, "app");
  await build({
    configFile: false,
    logLevel: "silent",
    build: {
      outDir: app,
      emptyOutDir: true,
      lib: { entry: join(__dirname, "callProbe.ts"), formats: ["es"], fileName: () => "probe.js" },
    },
  });
  writeFileSync(join(app, "index.html"), '<!doctype html><title>probe</title><script type="module" src="./probe.js"></script>');
  service = await startWebService({ appDir: app });
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
}, 600_000);

afterAll(async () => {
  await browser?.close();
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

interface End {
  page: Page;
  context: BrowserContext;
  outbox: unknown[];
}

async function openEnd(polite: boolean, grant = true): Promise<End> {
  const context = await browser.newContext();
  if (grant) await context.grantPermissions(["camera", "microphone"], { origin: service.url });
  context.setDefaultTimeout(60_000);
  const page = await context.newPage();
  const end: End = { page, context, outbox: [] };
  await page.exposeFunction("relaySignal", (s: unknown) => void end.outbox.push(s));
  await page.goto(`${service.url}/app/`);
  await page.waitForFunction(() => document.title === "probe ready");
  await page.evaluate((p) => window.callProbe.make(p), polite);
  return end;
}

/** Hands every waiting signal to the other end until both outboxes stay empty for a round. */
async function relay(a: End, b: End, hold: (s: any) => boolean = () => false) {
  const held: Array<[End, unknown]> = [];
  for (let idle = 0; idle < 3; ) {
    const moves: Array<[End, unknown]> = [
      ...a.outbox.splice(0).map((s) => [b, s] as [End, unknown]),
      ...b.outbox.splice(0).map((s) => [a, s] as [End, unknown]),
    ];
    if (moves.length === 0) idle++;
    else idle = 0;
    for (const [to, s] of moves) {
      if (hold(s)) held.push([to, s]);
      else await to.page.evaluate((x) => window.callProbe.handle(x as never), s);
    }
    // A round trip to each page lets its event loop run before the next look.
    await a.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await b.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }
  return held;
}

const state = (e: End) => e.page.evaluate(() => window.callProbe.state());

async function until(a: End, b: End, check: () => Promise<boolean>) {
  while (!(await check())) await relay(a, b);
}

describe("a call between two pages", () => {
  it("crossed invites both connect with video; camera off mid-call; chat cut; hang-up idles both", async () => {
    const viewer = await openEnd(true);
    const host = await openEnd(false);
    try {
      await viewer.page.evaluate(() => window.callProbe.start("video"));
      await host.page.evaluate(() => window.callProbe.start("audio"));
      const held = await relay(viewer, host, (s) => s.kind === "invite");
      expect(held).toHaveLength(2);
      for (const [to, s] of held) await to.page.evaluate((x) => window.callProbe.handle(x as never), s);
      await until(viewer, host, async () => (await state(viewer)).phase === "active" && (await state(host)).phase === "active");
      expect([(await state(viewer)).media, (await state(host)).media]).toEqual(["video", "video"]);
      await until(viewer, host, async () => (await state(host)).remoteTracks.includes("video:live"));
      expect((await state(host)).remoteCameraOn).toBe(true);

      await viewer.page.evaluate(() => window.callProbe.setCamera(false));
      await until(viewer, host, async () => (await state(host)).remoteCameraOn === false);
      expect((await state(viewer)).localVideo).toBe(0);
      await viewer.page.evaluate(() => window.callProbe.setCamera(true));
      await until(viewer, host, async () => (await state(host)).remoteCameraOn === true);
      expect((await state(viewer)).phase).toBe("active");

      expect(await viewer.page.evaluate(() => window.callProbe.chat("y".repeat(5_000)))).toBe(4_000);
      await host.page.evaluate(() => window.callProbe.hangup());
      await until(viewer, host, async () => (await state(viewer)).phase === "idle");
      expect(await host.page.evaluate(() => window.callProbe.messages())).toEqual([{ text: 4_000, mine: false }]);
      expect((await state(viewer)).localVideo).toBe(0);
    } finally {
      await viewer.context.close();
      await host.context.close();
    }
  }, 180_000);

  it("decline reads 'declined' at the caller; without a grant the media fail with their text", async () => {
    const viewer = await openEnd(true);
    const host = await openEnd(false, false);
    try {
      await viewer.page.evaluate(() => window.callProbe.start("audio"));
      await relay(viewer, host);
      expect((await state(host)).phase).toBe("ringing");
      await host.page.evaluate(() => window.callProbe.decline());
      await relay(viewer, host);
      expect(await state(viewer)).toMatchObject({ phase: "idle", error: "declined" });

      await viewer.page.evaluate(() => window.callProbe.start("video"));
      await relay(viewer, host);
      await host.page.evaluate(() => window.callProbe.accept());
      await relay(viewer, host);
      expect(await state(host)).toMatchObject({ phase: "idle", error: "Microphone or camera access was not allowed" });
      expect((await state(viewer)).phase).toBe("idle");
    } finally {
      await viewer.context.close();
      await host.context.close();
    }
  }, 180_000);
});
