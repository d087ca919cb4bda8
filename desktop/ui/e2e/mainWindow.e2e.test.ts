// @vitest-environment node
// The main window in Debian's Chromium against the web-service stand-in, without the program:
// first-aid links from making to the connection they lead to, the address book's files, and
// quick connect with its history.
import { existsSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebService } from "../../../tests/e2e/web-service/server.mjs";

const dist = join(__dirname, "..", "dist");
const chromiumPath = process.env.TQ_CHROMIUM ?? "/usr/bin/chromium";

let service: Awaited<ReturnType<typeof startWebService>>;
let browser: Browser;
let files: string;

beforeAll(async () => {
  if (!existsSync(join(dist, "index.html"))) throw new Error("desktop/ui/dist is missing: build the interface first");
  service = await startWebService({ appDir: dist });
  files = mkdtempSync(join(tmpdir(), "quorvane-main-"));
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

afterAll(async () => {
  await browser?.close();
  await service?.close();
  if (files) rmSync(files, { recursive: true, force: true });
});

/** A fresh profile, signed in as `email` when given (a token the stand-in issued). */
async function profile(email?: string, language = "en"): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 900, height: 620 }, acceptDownloads: true });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.url });
  context.setDefaultTimeout(120_000);
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error(`page error: ${e.message}`));
  await page.goto(`${service.url}/app/`);
  // The first load's account must have read its (empty) storage before the record goes in: a
  // start still under way would migrate the record itself, and the reload could cut off its
  // secret's write. The home screen shows before the secret store opens; the account button is
  // enabled only once the account has read the record.
  await page.locator(".account-button:not([disabled])").waitFor();
  let user = null;
  if (email) {
    const record = service.accounts.users.get(email) ?? service.hooks.createUser(email, { name: "Ana" });
    const { token } = service.accounts.issueToken(record);
    // An older record with the token in it: the page moves the token into its secret store.
    user = { name: "Ana", email, isLoggedIn: true, token, apiBase: service.url };
  }
  await page.evaluate(({ url, user, language }) => {
    localStorage.setItem("remote_signal_url", url);
    localStorage.setItem("remote_app_language_v1", language);
    if (user) localStorage.setItem("remote_user_v2", JSON.stringify(user));
  }, { url: `ws://127.0.0.1:${service.port}/ws`, user, language });
  await page.reload();
  await page.getByTestId("home-id").waitFor();
  if (email) await page.locator(".account-badge", { hasText: "AN" }).waitFor();
  return page;
}

const helpDialog = (page: Page) => page.getByRole("dialog", { name: "First-aid link" });
const requests = (path: string) => service.hooks.requests().filter((r) => r.path === path);

async function makeLink(page: Page): Promise<string> {
  await page.getByRole("button", { name: "First-aid link", exact: true }).click();
  const text = await helpDialog(page).getByTestId("help-link").inputValue();
  const prefix = `${service.url}/app/?help=`;
  expect(text.startsWith(prefix)).toBe(true);
  return decodeURIComponent(text.slice(prefix.length));
}

describe("the main window in the page", { timeout: 600_000 }, () => {
  it("a first-aid link: its page, the helped computer's answer, the connection, a cancel and an expiry", async () => {
    const page = await profile("helper@example.test");
    const token = await makeLink(page);
    expect(await helpDialog(page).getByText("Waiting for them to open it...").count()).toBe(1);

    // What the person who opens the link sees.
    const other = await page.context().newPage();
    await other.goto(`${service.url}/app/?help=${token}`);
    expect(await other.locator("#open").getAttribute("href")).toBe(`quorvane://help/${token}`);
    expect(await other.getByText("Ana wants to help you.").count()).toBe(1);
    await other.close();

    // Their computer arms the secret and reports itself ready; the helper connects at once.
    const ready = await fetch(`${service.url}/api/help/ready`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token, deviceId: "246813579", deviceKey: "key", pin: "help-secret-1", hostname: "helped-pc", control: true }),
    });
    expect(ready.status).toBe(200);
    await page.locator(".session-screen").waitFor();
    expect(await helpDialog(page).count()).toBe(0);
    expect(await page.locator(".session-bar .host-label").textContent()).toBe("helped-pc");
    expect(await page.locator(".session-bar .host-id").textContent()).toBe("246813579");
    expect(requests("/api/help/cancel")).toEqual([]);

    await page.locator(".session-end").click();
    await page.getByRole("button", { name: /^History/ }).click();
    const row = page.getByRole("row", { name: /helped-pc/ });
    await row.waitFor();
    expect(await row.getByRole("cell").nth(1).textContent()).toBe("246 813 579");
    expect(await row.getByRole("cell").nth(3).textContent()).toMatch(/^\d+s$/);

    // A link given up on is cancelled; one that runs out offers a new one.
    await page.getByRole("button", { name: /^Home/ }).click();
    const dropped = await makeLink(page);
    await helpDialog(page).getByRole("button", { name: "Close" }).click();
    await expect.poll(() => requests("/api/help/cancel").map((r) => r.body?.token)).toEqual([dropped]);
    const expiring = await makeLink(page);
    service.hooks.expireHelpLink(expiring);
    await helpDialog(page).getByText("The link has expired.").waitFor();
    await helpDialog(page).getByRole("button", { name: "New link" }).click();
    const renewed = await helpDialog(page).getByTestId("help-link").inputValue();
    expect(renewed).not.toContain(expiring);

    // Nothing the page keeps holds the help secret.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).not.toContain("help-secret-1");
  });

  it("the book's export carries no codes, an import adds, a bad file is refused, and all survives a reload", async () => {
    const page = await profile();
    await page.getByRole("button", { name: /^Address Book/ }).click();
    await page.getByRole("button", { name: "New Connection" }).click();
    const add = page.getByRole("dialog", { name: "Add Device to Address Book" });
    await add.getByPlaceholder("e.g. Office Mac Studio").fill("Studio");
    await add.getByPlaceholder("e.g. 482 910 374").fill("135792468");
    await add.getByPlaceholder("Permanent or unattended password").fill("studio-pin-77");
    await add.getByRole("button", { name: "Save Device" }).click();
    await page.getByTestId("book-card").filter({ hasText: "Studio" }).waitFor();

    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "Dışa Aktar" }).click();
    const file = await download;
    expect(file.suggestedFilename()).toMatch(/^quorvane_addressbook_\d{4}-\d{2}-\d{2}\.json$/);
    const exported = join(files, "export.json");
    await file.saveAs(exported);
    const text = readFileSync(exported, "utf8");
    expect(JSON.parse(text)).toEqual([expect.objectContaining({ name: "Studio", deviceId: "135 792 468" })]);
    expect(text).not.toContain("studio-pin-77");

    const importFile = join(files, "import.json");
    writeFileSync(importFile, JSON.stringify([{ name: "Imported", deviceId: "864-297-531", os: "linux", group: "Servers" }]));
    await page.getByTestId("import-file").setInputFiles(importFile);
    await page.getByTestId("book-card").filter({ hasText: "Imported" }).waitFor();
    const bad = join(files, "bad.json");
    writeFileSync(bad, "{not json");
    const alert = page.waitForEvent("dialog");
    await page.getByTestId("import-file").setInputFiles(bad);
    const shown = await alert;
    expect(shown.message()).toBe("Geçersiz JSON dosyası!");
    await shown.dismiss();

    // The web link of a card, through the real clipboard.
    await page.getByTestId("book-card").filter({ hasText: "Studio" }).getByRole("button", { name: "Web İstemcisi Linkini Kopyala" }).click();
    await page.getByTestId("book-card").filter({ hasText: "Studio" }).getByRole("button", { name: "Web Linki Kopyalandı!" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`${service.url}/app/?id=135792468&name=Studio&add=true`);

    await page.reload();
    await page.getByRole("button", { name: /^Address Book/ }).click();
    expect(await page.getByTestId("book-card").count()).toBe(2);
    await page.getByRole("tab", { name: /Servers/ }).click();
    expect(await page.getByTestId("book-card").allTextContents()).toEqual([expect.stringContaining("Imported")]);
  });

  it.each(["tr", "en", "de"])("the main window's screens in %s fit 900×620", async (language) => {
    const page = await profile(undefined, language);
    // Home, address book, quick connect, file transfer and history, by their place in the sidebar.
    for (const at of [0, 1, 2, 4, 6]) {
      await page.locator(".sidebar li button").nth(at).click();
      const overflow = await page.evaluate(() => {
        const root = document.scrollingElement!;
        const content = document.querySelector(".content")!;
        return { page: root.scrollWidth > innerWidth || root.scrollHeight > innerHeight, content: content.scrollWidth > content.clientWidth };
      });
      expect(overflow, `${language} ${at}`).toEqual({ page: false, content: false });
    }
    await page.context().close();
  });

  it("quick connect by nine digits with separators opens the viewer, and history keeps its duration", async () => {
    const page = await profile();
    await page.getByRole("button", { name: /^Quick Connect/ }).click();
    const id = page.getByPlaceholder("492 819 023");
    await id.pressSequentially("975-318-642-1");
    expect(await id.inputValue()).toBe("975 318 642");
    await page.getByPlaceholder("Security PIN / Unattended Password (Optional)").fill("abc234");
    await page.getByText("View Only").click();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.locator(".session-screen").waitFor();
    expect(await page.locator(".session-bar .host-label").textContent()).toBe("Device 975 318 642");
    // The bar folds to the window in the real layout, and unfolds again when it widens.
    const bar = page.locator(".bar-content");
    const fit = () => bar.evaluate((el) => ({ fold: el.getAttribute("data-fold") ?? "", fits: el.scrollWidth <= el.clientWidth + 0.5 }));
    const wide = await fit();
    expect(wide.fits).toBe(true);
    await page.setViewportSize({ width: 420, height: 620 });
    await expect.poll(async () => (await fit()).fold.split(" ").length).toBeGreaterThan(wide.fold.split(" ").length);
    const narrow = await fit();
    expect(narrow.fits || narrow.fold.endsWith("host")).toBe(true);
    expect(wide.fold).toBe(narrow.fold.slice(0, wide.fold.length));
    await page.setViewportSize({ width: 1600, height: 620 });
    await expect.poll(async () => (await fit()).fold).toBe("");
    await page.setViewportSize({ width: 900, height: 620 });
    await page.locator(".session-end").click();
    await page.getByRole("button", { name: /^History/ }).click();
    const row = page.getByRole("row", { name: /975 318 642/ });
    expect(await row.getByRole("cell").nth(3).textContent()).toMatch(/^\d+s$/);
    await row.getByRole("button", { name: "Reconnect" }).click();
    // No code saved and none typed: the code dialog asks, and may let the host decide.
    const ask = page.getByRole("dialog", { name: "Enter Session PIN or Unattended Password" });
    await ask.getByText("Connect to Device 975 318 642").waitFor();
    await ask.getByRole("button", { name: "Onay İsteyerek Bağlan →" }).click();
    await page.locator(".session-screen").waitFor();
  });
});
