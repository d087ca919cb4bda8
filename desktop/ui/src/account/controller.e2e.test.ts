// The account controller against the web-service stand-in over loopback HTTP: two profiles of one
// account, each with its own storage, secret store and keys database.
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startWebService } from "../../../../tests/e2e/web-service/server.mjs";
import { scriptedNative } from "../testing/scriptedNative";
import { AccountController, signedOutText } from "./controller";
import { submitForm, type FormFields } from "./form";
import { accountAccessSecret, deriveAccountKeys } from "./keys";
import { useKeysDatabase } from "./keysDb";
import { SecretStore } from "./secretStore";
import { ManualTimers } from "./testTimers";

let service: Awaited<ReturnType<typeof startWebService>>;
let base: string;
beforeAll(async () => {
  service = await startWebService({});
  base = `http://127.0.0.1:${service.port}`;
});
afterAll(() => service.close());

const deviceId = "246813579";

/** One profile: its own local storage, IndexedDB, timers and scripted program. */
class Profile {
  storage = new Map<string, string>();
  idb = new IDBFactory();
  /** The keys database's IndexedDB, when it is not the secret store's. */
  keysIdb: IDBFactory | null = null;
  timers = new ManualTimers();
  statuses: string[] = [];
  native = scriptedNative({ set_account_access: () => null, resume_account_access: () => true });
  secrets!: SecretStore;
  controller!: AccountController;

  async start() {
    this.enter();
    this.secrets = await SecretStore.open(this.idb);
    this.controller = new AccountController({
      secrets: this.secrets,
      native: this.native.native,
      base: () => base,
      deviceId: () => deviceId,
      clearRefusals: () => {},
      setStatus: (t) => this.statuses.push(t),
      timers: this.timers,
    });
    this.controller.refresh();
    await this.settle();
    return this;
  }

  /** Makes this profile's storage the page's. */
  enter() {
    localStorage.clear();
    for (const [k, v] of this.storage) localStorage.setItem(k, v);
    useKeysDatabase(() => this.keysIdb ?? this.idb);
  }

  leave() {
    this.storage = new Map(Object.entries({ ...localStorage }));
  }

  async settle() {
    await this.controller?.settled();
    await this.secrets?.flushed();
  }

  /** The push 800 ms after a change. */
  async push() {
    expect(this.timers.fire(800)).toBe(true);
    await this.settle();
  }

  async form(mode: Parameters<typeof submitForm>[0], f: Partial<FormFields>) {
    const outcome = await submitForm(mode, { name: "", email: "", password: "", passwordAgain: "", code: "", ...f }, this.controller.client());
    if (outcome.signIn) await this.controller.completeSignIn(outcome.signIn.user, outcome.signIn.keys);
    await this.settle();
    return outcome;
  }
}

const profiles: Profile[] = [];
async function profile() {
  const p = await new Profile().start();
  profiles.push(p);
  return p;
}
afterEach(() => {
  for (const p of profiles.splice(0)) p.controller.dispose();
});

const passwordsSent = () =>
  service.hooks.requests().filter((r) => r.body && ("password" in r.body || "currentPassword" in r.body)).map((r) => r.path);

describe("accounts with the stand-in", { timeout: 600_000 }, () => {
  it("creates an account with the mailed code, syncs sealed codes, and hands access to the program", async () => {
    const email = "dana@example.test";
    const a = await profile();
    expect(await a.form("login", { email, password: "hunter22x" })).toMatchObject({ error: { key: "account.err_credentials" } });
    expect(await a.form("register", { email, name: "Dana", password: "hunter22x", passwordAgain: "hunter22x" }))
      .toMatchObject({ mode: "confirm", note: { key: "account.confirm_sent" } });
    expect(await a.form("login", { email, password: "hunter22x" })).toMatchObject({ mode: "confirm", note: { key: "account.confirm_needed" } });
    expect(await a.form("confirm", { email, password: "hunter22x", code: "000000" })).toMatchObject({ error: { key: "account.err_code_wrong" } });
    const confirmed = await a.form("confirm", { email, password: "hunter22x", code: service.hooks.mailedCode(email) });
    expect(confirmed.signIn).toBeDefined();

    const snap = a.controller.getSnapshot();
    expect(snap.user).toMatchObject({ isLoggedIn: true, email, apiBase: base, cloudSync: true });
    expect(localStorage.getItem("remote_user_v2")).not.toContain(snap.user.token!);
    expect(a.secrets.get("token")).toBe(snap.user.token);
    const { keys } = await deriveAccountKeys(email, "hunter22x");
    expect(a.native.calls.at(-1)).toEqual({ name: "set_account_access", args: { secret: await accountAccessSecret(keys, deviceId) } });

    a.controller.addEntry({ deviceId: "123456789", name: "Office", pin: "k7m3pq" });
    await a.push();
    const stored = service.hooks.addressBook(email);
    expect(stored).toHaveLength(1);
    expect(stored[0].pinEnc).toMatch(/^v2:/);
    expect(JSON.stringify(stored)).not.toContain("k7m3pq");
    expect(localStorage.getItem("remote_address_book_v2")).not.toContain("k7m3pq");

    // A removed code uploads the empty text once, which removes the service's copy.
    a.controller.updateBook((l) => l.map(({ pin: _p, ...e }) => e));
    await a.push();
    expect(service.hooks.requests().filter((r) => r.path === "/api/addressbook" && r.method === "POST").at(-1)!.body.devices[0].pinEnc).toBe("");
    expect(service.hooks.addressBook(email)[0]).not.toHaveProperty("pinEnc");
    a.controller.updateBook((l) => l.map((e) => ({ ...e, name: "Renamed" })));
    await a.push();
    expect(service.hooks.requests().filter((r) => r.path === "/api/addressbook" && r.method === "POST").at(-1)!.body.devices[0]).not.toHaveProperty("pinEnc");

    a.controller.setSwitch(false);
    await a.settle();
    expect(a.native.calls.at(-1)).toEqual({ name: "set_account_access", args: { secret: null } });
    expect(passwordsSent()).toEqual([]);
  });

  it("a password change revokes the other profile, whose codes open again after it signs in", async () => {
    const email = "erin@example.test";
    service.hooks.createUser(email, { name: "Erin", authKey: (await deriveAccountKeys(email, "first-pass")).authKey });
    const a = await profile();
    await a.form("login", { email, password: "first-pass" });
    a.controller.addEntry({ deviceId: "123456789", name: "Office", unattendedPassword: "open sesame" });
    await a.push();
    a.leave();

    const b = await profile();
    await b.form("login", { email, password: "first-pass" });
    expect(b.controller.getSnapshot().book[0].unattendedPassword).toBe("open sesame");
    b.leave();

    a.enter();
    const user = a.controller.getSnapshot().user;
    const newKeys = await a.controller.client().changePassword(user.token!, email, "first-pass", "second-pass");
    await a.controller.passwordChanged(newKeys);
    a.leave();

    b.enter();
    expect(b.timers.fire(600_000)).toBe(true);
    await vi.waitFor(() => expect(b.controller.getSnapshot().user.isLoggedIn).toBe(false), { timeout: 120_000, interval: 20 });
    expect(b.statuses).toContain(signedOutText);
    expect(b.controller.getSnapshot().book).toEqual([]);
    expect(await b.form("login", { email, password: "first-pass" })).toMatchObject({ error: { key: "account.err_credentials" } });
    await b.form("login", { email, password: "second-pass" });
    expect(b.controller.getSnapshot().book[0].unattendedPassword).toBe("open sesame");
  });

  it("migrates a legacy account and a stored master key, and opens v1 codes after the password is typed", async () => {
    const email = "old@example.test";
    service.hooks.createUser(email, { name: "Old", password: "legacy-pass" });
    const legacy = await profile();
    await legacy.form("login", { email, password: "legacy-pass" });
    expect(passwordsSent()).toEqual(["/api/auth/login"]);
    legacy.controller.signOut("panel");
    await legacy.form("login", { email, password: "legacy-pass" });
    expect(passwordsSent()).toEqual(["/api/auth/login"]);

    // An older app's record: token in plain, the master key beside it, and "v1:" codes on the service.
    const { sealCode } = await import("./keys");
    const master = await (async () => {
      const { scryptAsync } = await import("@noble/hashes/scrypt.js");
      const bytes = await scryptAsync(new TextEncoder().encode("legacy-pass"), new TextEncoder().encode("quorvane-vault:" + email), { N: 1 << 15, r: 8, p: 1, dkLen: 32 });
      return bytes;
    })();
    const v1Key = await crypto.subtle.importKey("raw", master, "AES-GCM", false, ["encrypt"]);
    const v1 = "v1:" + (await sealCode({ vault: v1Key }, "555666777:pin", "old-pin")).slice(3);
    service.hooks.seedDevices(email, [{ deviceId: "555666777", name: "Old PC", pinEnc: v1 }, { deviceId: "111222333", name: "Plain", pin: "plain-pin" }]);
    const token = legacy.controller.getSnapshot().user.token!;

    const fresh = new Profile();
    fresh.storage.set("remote_user_v2", JSON.stringify({ name: "Old", email, isLoggedIn: true, token, apiBase: base, vaultKey: btoa(String.fromCharCode(...master)) }));
    await fresh.start();
    profiles.push(fresh);
    expect(localStorage.getItem("remote_user_v2")).not.toMatch(/vaultKey|token/);
    const book = fresh.controller.getSnapshot().book;
    expect(book.find((e) => e.name === "Old PC")?.pin).toBe("old-pin");
    expect(book.find((e) => e.name === "Plain")?.pin).toBe("plain-pin");

    // Without the master: the keys database holds the keys, but "v1:" codes wait for the password.
    fresh.leave();
    const again = new Profile();
    again.idb = fresh.idb;
    again.storage = new Map(fresh.storage);
    await again.start();
    profiles.push(again);
    expect(again.controller.getSnapshot().olderCodes).toBe(1);
    expect(await again.controller.openOlderCodes("wrong")).toBe("wrong");
    expect(await again.controller.openOlderCodes("legacy-pass")).toBe("ok");
    await again.settle();
    expect(again.controller.getSnapshot().book.find((e) => e.name === "Old PC")?.pin).toBe("old-pin");
    await again.push();
    const uploaded = service.hooks.addressBook(email);
    expect(uploaded.every((d: { pinEnc?: string }) => d.pinEnc?.startsWith("v2:"))).toBe(true);
    expect(uploaded.some((d: { pin?: string }) => "pin" in d)).toBe(false);
  });

  it("without a keys database: codes stay closed, uploads are refused, access resumes", async () => {
    const email = "fay@example.test";
    service.hooks.createUser(email, { name: "Fay", authKey: (await deriveAccountKeys(email, "fay-pass-1")).authKey });
    const a = await profile();
    await a.form("login", { email, password: "fay-pass-1" });
    const token = a.controller.getSnapshot().user.token!;
    a.leave();
    const broken = new Profile();
    broken.storage = new Map(a.storage);
    broken.idb = a.idb;
    broken.keysIdb = { open: () => { throw new Error("broken"); } } as unknown as IDBFactory;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await broken.start();
    profiles.push(broken);
    expect(broken.controller.getSnapshot()).toMatchObject({ keysReady: true, hasKeys: false });
    broken.controller.addEntry({ deviceId: "987654321", name: "X", pin: "1234" });
    await broken.push();
    expect(error).toHaveBeenCalledWith("[CloudSync] push failed:", "Sign in again to sync saved codes");
    expect(service.hooks.addressBook(email)).toEqual([]);
    expect(broken.controller.getSnapshot().user.token).toBe(token);
    await vi.waitFor(() => expect(broken.native.names()).toContain("resume_account_access"), { timeout: 120_000, interval: 20 });
  });
});
