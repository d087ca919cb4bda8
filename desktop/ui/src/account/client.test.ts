// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { ServiceError } from "../service/client";
import { createAccountClient, passwordMaySendTo } from "./client";
import vectors from "./oracle/vectors.json";

const v = vectors.cases[0];

type Answer = { status: number; body: unknown };
/** A service that answers each call in turn and records what it was sent. */
function scripted(answers: Answer[]) {
  const sent: Array<{ url: string; body: Record<string, unknown> }> = [];
  const fetchFn = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
    sent.push({ url: String(url), body: init?.body ? JSON.parse(String(init.body)) : {} });
    const a = answers.shift() ?? { status: 500, body: {} };
    return new Response(JSON.stringify(a.body), { status: a.status });
  }) as unknown as typeof fetch;
  return { sent, fetchFn };
}

const upgrade: Answer = { status: 409, body: { success: false, error: "Upgrade", code: "PASSWORD_UPGRADE" } };
const user: Answer = { status: 200, body: { success: true, token: "t1", name: "Alice", email: v.normalEmail } };

describe("password-upgrade retry", { timeout: 300_000 }, () => {
  it.each([
    ["https://accounts.example.net", true],
    ["http://127.0.0.1:8080", true],
    ["http://localhost:3000", true],
    ["http://[::1]:3000", true],
    ["http://192.168.1.5:3000", false],
    ["http://accounts.example.net", false],
    ["http://127.0.0.1.example.net", false],
  ])("base %s: password may be sent %s", async (base, allowed) => {
    expect(passwordMaySendTo(base)).toBe(allowed);
    const { sent, fetchFn } = scripted([upgrade, user]);
    const client = createAccountClient({ base: () => base, fetchFn });
    const login = client.login(` ${v.email} `, v.password);
    if (allowed) {
      expect((await login).user.token).toBe("t1");
      expect(sent.map((s) => s.body)).toEqual([
        { email: v.email, authKey: v.authKey },
        { email: v.email, authKey: v.authKey, password: v.password },
      ]);
    } else {
      await expect(login).rejects.toMatchObject({ code: "PASSWORD_UPGRADE" });
      expect(sent).toHaveLength(1);
      expect(JSON.stringify(sent)).not.toContain(v.password);
    }
  });

  it("repeats once only, and never for another failure", async () => {
    const twice = scripted([upgrade, { ...upgrade, body: { ...(upgrade.body as object), error: "Still old" } }]);
    const client = createAccountClient({ base: () => "https://a.example", fetchFn: twice.fetchFn });
    await expect(client.deleteAccount("tok", v.email, v.password)).rejects.toThrow("Still old");
    expect(twice.sent.map((s) => s.body)).toEqual([{ authKey: v.authKey }, { authKey: v.authKey, password: v.password }]);

    const denied = scripted([{ status: 401, body: { success: false, error: "No" } }]);
    const other = createAccountClient({ base: () => "https://a.example", fetchFn: denied.fetchFn });
    await expect(other.login(v.email, v.password)).rejects.toBeInstanceOf(ServiceError);
    expect(denied.sent).toHaveLength(1);
  });

  it("a password change sends the current password only in the repeat, and gives the new keys", async () => {
    const { sent, fetchFn } = scripted([upgrade, { status: 200, body: { success: true } }]);
    const client = createAccountClient({ base: () => "https://a.example", fetchFn });
    const keys = await client.changePassword("tok", v.email, v.password, vectors.cases[2].password);
    expect(keys.legacy).toBeDefined();
    expect(sent.map((s) => s.body)).toEqual([
      { currentAuthKey: v.authKey, newAuthKey: vectors.cases[2].authKey },
      { currentAuthKey: v.authKey, newAuthKey: vectors.cases[2].authKey, currentPassword: v.password },
    ]);
  });
});

describe("account operations", { timeout: 300_000 }, () => {
  it("register gives a pending confirmation without a token, and reset sends only the new auth key", async () => {
    const { sent, fetchFn } = scripted([
      { status: 200, body: { success: true, verify: true, sent: false } },
      { status: 200, body: { success: true } },
    ]);
    const client = createAccountClient({ base: () => "http://127.0.0.1:1", fetchFn });
    expect(await client.register(v.email, v.password, "Alice")).toEqual({ pending: true, sent: false });
    await client.resetPassword(v.email, "123456", v.password);
    expect(sent[0]).toMatchObject({ url: "http://127.0.0.1:1/api/auth/register", body: { authKey: v.authKey, confirm: 1 } });
    expect(sent[1].body).toEqual({ email: v.email, code: "123456", newAuthKey: v.authKey });
  });
});
