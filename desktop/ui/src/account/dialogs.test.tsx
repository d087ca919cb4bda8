import { act, cleanup, fireEvent, render, screen, waitFor as waitForDom } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { AccountDialog } from "./AccountDialog";
import { AccountController } from "./controller";
import { accountKeysFromStoredMaster } from "./keys";
import { useKeysDatabase } from "./keysDb";
import { OlderCodesDialog } from "./OlderCodesDialog";
import vectors from "./oracle/vectors.json";
import { SecretStore } from "./secretStore";
import { ManualTimers } from "./testTimers";

const v = vectors.cases[0];
// A derivation takes a few hundred milliseconds on a loaded machine.
const waitFor = (check: () => void) => waitForDom(check, { timeout: 120_000 });
type Reply = { status: number; body: unknown } | Promise<{ status: number; body: unknown }>;

function setup(replies: Record<string, Reply[]> = {}, signedIn = false) {
  localStorage.setItem("remote_app_language_v1", "en");
  const secrets = SecretStore.inMemory();
  if (signedIn) {
    localStorage.setItem("remote_user_v2", JSON.stringify({ name: "alice", email: v.normalEmail, isLoggedIn: true, apiBase: "http://127.0.0.1:9", admin: true }));
    void secrets.set("token", "tok");
  }
  const sent: Array<{ path: string; body: unknown }> = [];
  const fetchFn = (async (url: string, init?: RequestInit) => {
    const path = new URL(url).pathname;
    sent.push({ path, body: init?.body ? JSON.parse(String(init.body)) : undefined });
    const r = await (replies[path]?.shift() ?? { status: 200, body: { success: true } });
    if (r.status === 0) throw new TypeError("Failed to fetch");
    return new Response(JSON.stringify(r.body), { status: r.status });
  }) as unknown as typeof fetch;
  const controller = new AccountController({
    secrets, native: null, base: () => "http://127.0.0.1:9", deviceId: () => null, clearRefusals: () => {},
    setStatus: () => {}, timers: new ManualTimers(), fetchFn,
  });
  const onClose = vi.fn();
  const openUrl = vi.fn();
  render(<I18nProvider><AccountDialog controller={controller} onClose={onClose} openUrl={openUrl} /><OlderCodesDialog controller={controller} accountDialogOpen={false} /></I18nProvider>);
  return { controller, onClose, openUrl, sent };
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const submit = (name: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name })));

beforeEach(() => {
  useKeysDatabase(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("AccountDialog form", { timeout: 300_000 }, () => {
  it.each([
    ["login", { Email: "no-at-sign", Password: "x" }, "Enter a valid email address."],
    ["login", { Email: "a@b.c" }, "Enter your password."],
    ["register", { Email: "a@b.c", Password: "12345678", "Password again": "12345678" }, "Enter your name."],
    ["register", { Name: "A", Email: "a@b.c", Password: "1234567", "Password again": "1234567" }, "The password needs at least 8 characters."],
    ["register", { Name: "A", Email: "a@b.c", Password: "12345678", "Password again": "12345679" }, "The passwords do not match."],
  ] as const)("%s with %j shows %j and calls nothing", async (mode, fields, text) => {
    const { sent } = setup();
    if (mode === "register") fireEvent.click(screen.getByRole("tab", { name: "Create account" }));
    for (const [label, value] of Object.entries(fields)) type(label, value);
    await submit(mode === "login" ? "Sign in" : "Create account");
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(sent).toEqual([]);
  });

  it.each([
    [{ status: 401, body: { success: false, error: "x" } }, "The email or password is not correct."],
    [{ status: 429, body: { success: false, error: "x" } }, "Too many attempts. Try again in a minute."],
    [{ status: 500, body: { success: false, error: "<b>Server says no</b>" } }, "<b>Server says no</b>"],
    [{ status: 502, body: "not json" }, "Request failed (502)"],
    [{ status: 0, body: null }, "Could not reach the server."],
  ])("a failed sign-in %j reads %j", async (reply, text) => {
    setup({ "/api/auth/login": [reply] });
    type("Email", v.email);
    type("Password", v.password);
    await submit("Sign in");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
  });

  it('reads "Please wait..." while signing in, then closes signed in', async () => {
    let answer!: (r: { status: number; body: unknown }) => void;
    const { controller, onClose } = setup({ "/api/auth/login": [new Promise((r) => (answer = r))] });
    type("Email", v.email);
    type("Password", v.password);
    await submit("Sign in");
    await waitFor(() => expect(screen.getByRole("button", { name: "Please wait..." })).toHaveProperty("disabled", true));
    await act(async () => answer({ status: 200, body: { success: true, token: "t9", email: v.normalEmail, name: "" } }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(controller.getSnapshot().user).toMatchObject({ isLoggedIn: true, name: "alice", token: "t9" });
  });

  it("closing clears the error and the passwords", async () => {
    const { onClose } = setup();
    type("Email", "bad");
    type("Password", "secret");
    await submit("Sign in");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("");
    expect((screen.getByLabelText("Email") as HTMLInputElement).value).toBe("bad");
  });
});

describe("account panel", { timeout: 300_000 }, () => {
  it("shows the badge, the admin link, and signs out with the token", async () => {
    const { controller, openUrl, sent, onClose } = setup({}, true);
    expect(screen.getByText("AL")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Admin panel" }));
    expect(openUrl).toHaveBeenCalledWith("http://127.0.0.1:9/app/admin");
    await submit("Sign out");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(sent.map((s) => s.path)).toContain("/api/auth/logout");
    expect(controller.getSnapshot().user.isLoggedIn).toBe(false);
  });

  it.each([
    [{ status: 403, body: { success: false, error: "x", code: "ADMIN" } }, "Administrator accounts are managed in the server's settings file."],
    [{ status: 401, body: { success: false, error: "x" } }, "The password is not correct."],
  ])("deleting the account answered %j reads %j", async (reply, text) => {
    setup({ "/api/auth/delete-account": [reply] }, true);
    fireEvent.click(screen.getByRole("button", { name: "Delete account" }));
    await submit("Delete my account");
    expect(screen.getByRole("alert").textContent).toBe("Enter your password.");
    type("Password", v.password);
    await submit("Delete my account");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
  });
});

describe("OlderCodesDialog", { timeout: 300_000 }, () => {
  it("asks for the password, refuses another one, and can be put off", async () => {
    const { controller } = setup({}, true);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    const keys = (await accountKeysFromStoredMaster(v.master))!;
    await act(async () => {
      (controller as unknown as { hold(e: string, k: unknown): void }).hold(v.normalEmail, { vault: keys.vault, access: keys.access });
      (controller as unknown as { set(c: object): void }).set({ olderCodes: 2 });
    });
    const dialog = screen.getByRole("dialog", { name: "Codes saved by an older Quorvane app" });
    expect(dialog.textContent).toContain("2 saved code(s) came from Quorvane 0.1.9 or earlier.");
    const open = screen.getByRole("button", { name: "Open codes" });
    expect(open).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: vectors.cases[2].password } });
    await submit("Open codes");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("That is not this account's password."));
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(screen.queryByRole("dialog", { name: "Codes saved by an older Quorvane app" })).toBeNull();
    expect(controller.getSnapshot().olderCodes).toBe(0);
  });
});
