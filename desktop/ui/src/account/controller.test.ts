import { afterEach, describe, expect, it, vi } from "vitest";
import { scriptedNative } from "../testing/scriptedNative";
import { AccountController, signedOutText } from "./controller";
import { useKeysDatabase } from "./keysDb";
import { SecretStore } from "./secretStore";
import { ManualTimers } from "./testTimers";

afterEach(() => localStorage.clear());

/** A stored sign-in at base "http://127.0.0.1:9", and a service whose `me` answers `me()`. */
async function stored(me: () => Response) {
  useKeysDatabase(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => {});
  localStorage.setItem("remote_user_v2", JSON.stringify({ name: "Ada", email: "ada@x.test", isLoggedIn: true, apiBase: "http://127.0.0.1:9" }));
  const secrets = SecretStore.inMemory();
  await secrets.set("token", "tok");
  const paths: string[] = [];
  const fetchFn = (async (url: string) => {
    const path = new URL(url).pathname;
    paths.push(path);
    return path === "/api/auth/me" ? me() : new Response(JSON.stringify({ success: true, devices: [] }));
  }) as unknown as typeof fetch;
  const s = scriptedNative({ set_account_access: () => null, resume_account_access: () => true });
  const statuses: string[] = [];
  const timers = new ManualTimers();
  const c = new AccountController({
    secrets, native: s.native, base: () => "http://127.0.0.1:9", deviceId: () => "123456789",
    clearRefusals: () => {}, setStatus: (t) => statuses.push(t), timers, fetchFn,
  });
  return { c, s, paths, statuses, timers };
}

describe("AccountController session check", { timeout: 300_000 }, () => {
  it("a stored token is checked before it counts, also after a remount", async () => {
    let answer = () => new Response(JSON.stringify({ success: true, name: "Ada", email: "ada@x.test" }));
    const t = await stored(() => answer());
    t.c.refresh();
    t.c.dispose();
    t.c.refresh();
    await vi.waitFor(() => expect(t.c.getSnapshot().verified).toBe(true), { timeout: 120_000, interval: 20 });
    expect(t.paths.filter((p) => p === "/api/auth/me").length).toBeGreaterThanOrEqual(1);
    // Keys are missing here: once verified, the program resumes the secret it holds.
    await vi.waitFor(() => expect(t.s.names()).toEqual(["resume_account_access"]), { timeout: 120_000, interval: 20 });
    expect(t.statuses).toContain("Sign in again to use your saved codes and account access.");
    expect(t.c.getSnapshot().user.token).toBe("tok");

    answer = () => new Response(JSON.stringify({ success: false, error: "gone" }), { status: 404 });
    expect(t.timers.fire(600_000)).toBe(true);
    await vi.waitFor(() => expect(t.c.getSnapshot().user.isLoggedIn).toBe(false), { timeout: 120_000, interval: 20 });
    expect(t.statuses).toContain(signedOutText);
    await vi.waitFor(() => expect(t.s.calls.at(-1)).toEqual({ name: "set_account_access", args: { secret: null } }), { timeout: 120_000, interval: 20 });
    t.c.dispose();
  });

  it("a service that cannot be reached leaves the sign-in as it is and waits", async () => {
    const t = await stored(() => {
      throw new TypeError("Failed to fetch");
    });
    t.c.refresh();
    await vi.waitFor(() => expect(t.timers.has(45_000)).toBe(true), { timeout: 120_000, interval: 20 });
    expect(t.c.getSnapshot()).toMatchObject({ verified: false, user: { isLoggedIn: true } });
    expect(t.s.names()).toEqual([]);
    t.c.dispose();
  });
});
