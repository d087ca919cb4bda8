// @vitest-environment node
// Accounts in the built page in Debian's Chromium, against the web-service stand-in: creating an
// account with the mailed code, signing out and in, a reload, and a password change that signs
// out another profile of the same account.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebService } from "../../../tests/e2e/web-service/server.mjs";

const dist = join(__dirname, "..", "dist");
const chromiumPath = process.env.TQ_CHROMIUM ?? "/usr/bin/chromium";

let service: Awaited<ReturnType<typeof startWebService>>;
let browser: Browser;

beforeAll(async () => {
  if (!existsSync(join(dist, "index.html"))) throw new Error("desktop/ui/dist is missing: build the interface first");
  service = await startWebService({ appDir: dist });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

afterAll(async () => {
  await browser?.close();
  await service?.close();
});

/** A fresh profile on the page, in English unless told, with the stand-in as its web service. */
async function profile(language = "en"): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 900, height: 620 } });
  // A derivation takes long on a loaded machine: each step waits as long as the test may.
  context.setDefaultTimeout(0);
  const page = await context.newPage();
  await page.goto(`${service.url}/app/`);
  await page.evaluate((url) => {
    localStorage.setItem("remote_signal_url", url.url);
    localStorage.setItem("remote_app_language_v1", url.language);
  }, { url: `ws://127.0.0.1:${service.port}/ws`, language });
  await page.reload();
  await page.getByTestId("home-id").waitFor();
  return page;
}

const dialog = (page: Page) => page.getByRole("dialog", { name: "Account" });
const accountButton = (page: Page) => page.locator(".account-button");

async function signIn(page: Page, email: string, password: string) {
  await accountButton(page).click();
  await dialog(page).getByLabel("Email").fill(email);
  await dialog(page).getByLabel("Password", { exact: true }).fill(password);
  await dialog(page).getByRole("button", { name: "Sign in", exact: true }).click();
}

const signedIn = (page: Page, badge: string) => accountButton(page).locator(".account-badge", { hasText: badge }).waitFor();
const guest = (page: Page) => accountButton(page).getByText("Guest User").waitFor();
const alert = (page: Page) => dialog(page).getByRole("alert");

describe("accounts in the page", { timeout: 600_000 }, () => {
  it("create with the mailed code, reload, sign out and in, and a change of password elsewhere", async () => {
    const email = "page@example.test";
    const a = await profile();
    await accountButton(a).click();
    await dialog(a).getByRole("tab", { name: "Create account" }).click();
    await dialog(a).getByLabel("Name").fill("Paige");
    await dialog(a).getByLabel("Email").fill(email);
    await dialog(a).getByLabel("Password", { exact: true }).fill("first-password");
    await dialog(a).getByLabel("Password again").fill("first-password");
    await dialog(a).getByRole("button", { name: "Create account", exact: true }).click();
    await dialog(a).getByText("We sent a 6-digit code to your email.", { exact: false }).waitFor();
    await dialog(a).getByLabel("Code from the email").fill(service.hooks.mailedCode(email)!);
    await dialog(a).getByLabel("Password", { exact: true }).fill("first-password");
    await dialog(a).getByRole("button", { name: "Confirm and sign in" }).click();
    await signedIn(a, "PA");
    expect(await dialog(a).count()).toBe(0);

    // The token is kept sealed in IndexedDB, not in local storage, and survives a reload.
    const token = (await a.evaluate(() => JSON.stringify({ ...localStorage })));
    const tokens = [...service.accounts.tokens.keys()];
    expect(tokens.some((t) => token.includes(t))).toBe(false);
    await a.reload();
    await signedIn(a, "PA");

    await accountButton(a).click();
    await dialog(a).getByRole("button", { name: "Sign out" }).click();
    await guest(a);

    await signIn(a, email, "wrong-password");
    expect(await alert(a).textContent()).toBe("The email or password is not correct.");
    await dialog(a).getByLabel("Password", { exact: true }).fill("first-password");
    await dialog(a).getByRole("button", { name: "Sign in", exact: true }).click();
    await signedIn(a, "PA");

    const b = await profile();
    await signIn(b, email, "first-password");
    await signedIn(b, "PA");

    await accountButton(a).click();
    await dialog(a).getByRole("button", { name: "Change password" }).click();
    await dialog(a).getByLabel("Current password").fill("first-password");
    await dialog(a).getByLabel("New password").fill("second-password");
    await dialog(a).getByLabel("Password again").fill("second-password");
    await dialog(a).getByRole("button", { name: "Change password" }).click();
    await dialog(a).getByText("Password changed. Other devices need to sign in again.").waitFor();

    // The other profile's next check finds its token revoked.
    await b.reload();
    await guest(b);
    await signIn(b, email, "second-password");
    await signedIn(b, "PA");

    // Only an upgrade retry may carry a password; none happened here.
    const withPassword = service.hooks.requests().filter((r) => r.body && ("password" in r.body || "currentPassword" in r.body));
    expect(withPassword).toEqual([]);
  });

  it('a sign-in before confirmation asks for the code, and "forgot" resets the password', async () => {
    const email = "late@example.test";
    const page = await profile();
    await accountButton(page).click();
    await dialog(page).getByRole("tab", { name: "Create account" }).click();
    await dialog(page).getByLabel("Name").fill("Late");
    await dialog(page).getByLabel("Email").fill(email);
    await dialog(page).getByLabel("Password", { exact: true }).fill("late-password");
    await dialog(page).getByLabel("Password again").fill("late-password");
    await dialog(page).getByRole("button", { name: "Create account", exact: true }).click();
    await dialog(page).getByRole("button", { name: "Back to sign in" }).click();
    await dialog(page).getByLabel("Password", { exact: true }).fill("late-password");
    await dialog(page).getByRole("button", { name: "Sign in", exact: true }).click();
    await dialog(page).getByText("Confirm your email first: we sent a new 6-digit code to it.").waitFor();
    await dialog(page).getByLabel("Code from the email").fill(service.hooks.mailedCode(email)!);
    await dialog(page).getByLabel("Password", { exact: true }).fill("late-password");
    await dialog(page).getByRole("button", { name: "Confirm and sign in" }).click();
    await signedIn(page, "LA");

    await accountButton(page).click();
    await dialog(page).getByRole("button", { name: "Sign out" }).click();
    await accountButton(page).click();
    await dialog(page).getByRole("button", { name: "Forgot your password?" }).click();
    await dialog(page).getByLabel("Email").fill(email);
    await dialog(page).getByRole("button", { name: "Send code" }).click();
    await dialog(page).getByText("If that account exists, a code is on its way.", { exact: false }).waitFor();
    await dialog(page).getByLabel("Code from the email").fill(service.hooks.mailedCode(email)!);
    await dialog(page).getByLabel("New password").fill("reset-password");
    await dialog(page).getByLabel("Password again").fill("reset-password");
    await dialog(page).getByRole("button", { name: "Set new password" }).click();
    await signedIn(page, "LA");

    await accountButton(page).click();
    await dialog(page).getByRole("button", { name: "Delete account" }).click();
    await dialog(page).getByLabel("Password", { exact: true }).fill("reset-password");
    await dialog(page).getByRole("button", { name: "Delete my account" }).click();
    await guest(page);
    await signIn(page, email, "reset-password");
    expect(await alert(page).textContent()).toBe("The email or password is not correct.");
  });

  it.each([["tr", "Hesap", "Giriş yap"], ["de", "Account", "Sign in"], ["en", "Account", "Sign in"]])(
    "the dialog in %s fits a 900×620 window", async (language, title, submit) => {
      const page = await profile(language);
      await accountButton(page).click();
      const box = await page.getByRole("dialog", { name: title }).boundingBox();
      expect(box).not.toBeNull();
      expect(box!.y).toBeGreaterThanOrEqual(0);
      expect(box!.y + box!.height).toBeLessThanOrEqual(620);
      await page.getByRole("dialog", { name: title }).getByRole("button", { name: submit, exact: true }).waitFor();
    });
});
