// @vitest-environment node
// The built page in Debian's Chromium, served from the web-service stand-in's "/app/" with the
// program's policy and no bridge: it must start clean and keep its choices across a reload.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebService } from "../../../tests/e2e/web-service/server.mjs";
import { catalogue, languages, topBarLanguageLabels } from "../src/i18n/catalogue";

const dist = join(__dirname, "..", "dist");
const chromiumPath = process.env.TQ_CHROMIUM ?? "/usr/bin/chromium";

let service: Awaited<ReturnType<typeof startWebService>>;
let browser: Browser;
let profile: string;

beforeAll(async () => {
  if (!existsSync(join(dist, "index.html"))) throw new Error("desktop/ui/dist is missing: build the interface first");
  service = await startWebService({ appDir: dist });
  profile = mkdtempSync(join(tmpdir(), "quorvane-ui-"));
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
});

afterAll(async () => {
  await browser?.close();
  await service?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

interface Watched {
  page: Page;
  problems: string[];
}

async function open(): Promise<Watched> {
  const context = await browser.newContext({ viewport: { width: 900, height: 620 } });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.text().includes("Content-Security-Policy") || m.text().includes("Content Security Policy")) problems.push(m.text());
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  // The page talks to the stand-in as its web service.
  await page.goto(`${service.url}/app/`);
  await page.evaluate((url) => localStorage.setItem("remote_signal_url", url), `ws://127.0.0.1:${service.port}/ws`);
  await page.reload();
  await page.getByTestId("home-id").waitFor();
  return { page, problems };
}

const menu = (page: Page) => page.getByLabel("Change Interface Language / Arayüz Dili Değiştir");

describe("the page in a browser", () => {
  it("starts as the program's page would without the program, with no error and no policy violation", async () => {
    const { page, problems } = await open();
    expect(await page.getByTestId("home-id").textContent()).toBe("··· ··· ···");
    expect(await page.locator(".indicator.amber").count()).toBe(1);
    expect(await page.locator(".permission-banner").count()).toBe(0);
    const response = await page.request.get(`${service.url}/app/`);
    expect(response.headers()["content-security-policy"]).toContain("script-src 'self'");
    const scripts = await page.locator("script").count();
    expect(scripts).toBe(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("both language menus show each language's texts, and the choice survives a reload", async () => {
    const { page, problems } = await open();
    for (const { code } of languages) {
      await menu(page).selectOption(code);
      expect(await page.locator(".sidebar").getByText(catalogue[code]["nav.home"] ?? catalogue.en["nav.home"]!, { exact: true }).count()).toBe(1);
    }
    await menu(page).selectOption("de");
    // A key only Turkish and English hold shows its English text in German.
    expect(await page.getByText(catalogue.en["helpjoin.received"]!).count()).toBe(1);
    await page.reload();
    await page.getByTestId("home-id").waitFor();
    expect(await menu(page).inputValue()).toBe("de");

    await page.locator(".sidebar").getByText(catalogue.de["nav.settings"]!, { exact: true }).click();
    const settingsMenu = page.getByLabel(catalogue.de["settings.language"]!);
    expect(await settingsMenu.locator("option").allTextContents()).toEqual(
      languages.map((l) => (l.code === "en" ? "🇺🇸 English (US)" : topBarLanguageLabels[l.code])),
    );
    await settingsMenu.selectOption("ja");
    expect(await page.getByText(catalogue.ja["settings.title"]!, { exact: true }).first().count()).toBe(1);

    const silent = page.getByLabel(catalogue.ja["settings.silent_updates"]!);
    expect(await silent.isChecked()).toBe(true);
    await silent.uncheck();
    await page.reload();
    await page.getByTestId("home-id").waitFor();
    await page.locator(".sidebar").getByText(catalogue.ja["nav.settings"]!, { exact: true }).click();
    expect(await page.getByLabel(catalogue.ja["settings.silent_updates"]!).isChecked()).toBe(false);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("the paste flow: not a link, then the helper's name, then an error after arming fails", async () => {
    const { page, problems } = await open();
    await menu(page).selectOption("en");
    await page.getByText("Received a first-aid link? Paste it here").click();
    const field = page.getByLabel("First-aid link");
    await field.fill("quorvane://help/abc");
    await page.getByRole("button", { name: "Continue" }).click();
    expect(await page.getByText("That does not look like a first-aid link.").count()).toBe(1);

    const link = service.hooks.createHelpLink("Grace");
    await field.fill(`quorvane://help/${link.token}`);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("wants to connect to this computer and control it.").waitFor();
    expect(await page.getByText("Grace", { exact: true }).count()).toBe(1);
    await page.getByRole("button", { name: /Allow/ }).click();
    await page.getByRole("alert").filter({ hasText: "Not available outside the Quorvane program" }).waitFor();
    expect(service.hooks.helpReady(link.token)).toBeNull();
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("nothing overflows at 900×620", async () => {
    const { page } = await open();
    for (const tab of ["Home", "Settings", "User Guide"]) {
      await menu(page).selectOption("en");
      await page.locator(".sidebar").getByText(tab, { exact: true }).click();
      const overflow = await page.evaluate(() => {
        const root = document.scrollingElement!;
        const bar = document.querySelector(".top-bar")!;
        return {
          page: root.scrollWidth > innerWidth || root.scrollHeight > innerHeight,
          bar: bar.scrollWidth > bar.clientWidth,
        };
      });
      expect(overflow, tab).toEqual({ page: false, bar: false });
    }
    await page.context().close();
  });
});
