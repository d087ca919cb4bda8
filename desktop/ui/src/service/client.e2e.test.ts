// @vitest-environment node
// The web-service client against the stand-in of tests/e2e/web-service over loopback HTTP.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebService } from "../../../../tests/e2e/web-service/server.mjs";
import { createServiceClient, instance, isSignedOut, presenceIds, ServiceError, type ServiceClient } from "./client";

let service: Awaited<ReturnType<typeof startWebService>>;
let client: ServiceClient;

beforeAll(async () => {
  service = await startWebService({});
  client = createServiceClient({ signalUrl: () => `ws://127.0.0.1:${service.port}/ws` });
});
afterAll(() => service.close());

const last = () => service.hooks.requests().at(-1)!;
const failure = async (p: Promise<unknown>) => {
  try {
    await p;
  } catch (error) {
    expect(error).toBeInstanceOf(ServiceError);
    const e = error as ServiceError;
    return { message: e.message, status: e.status, code: e.code };
  }
  throw new Error("the call did not fail");
};

async function account(email: string, authKey = "key-1") {
  await client.register(email, authKey, "Ada");
  return client.verify(email, service.hooks.mailedCode(email)!, authKey);
}

describe("accounts", () => {
  it("register, confirm, sign in and out, with each call's method, path, body and token", async () => {
    expect(await client.register("ada@example.test", "key-1", "Ada")).toEqual({ verify: true, sent: true });
    expect(last()).toMatchObject({ method: "POST", path: "/api/auth/register", body: { email: "ada@example.test", authKey: "key-1", name: "Ada", confirm: 1 } });
    expect(last().headers["content-type"]).toBe("application/json");

    expect(await failure(client.login("ada@example.test", "key-1"))).toMatchObject({ status: 403, code: "EMAIL_NOT_VERIFIED" });
    expect(await failure(client.verify("ada@example.test", "000000x", "key-1"))).toMatchObject({ code: "BAD_CODE" });
    const code = service.hooks.mailedCode("ada@example.test")!;
    const user = await client.verify("ada@example.test", code, "key-1");
    expect(user).toMatchObject({ name: "Ada", email: "ada@example.test", admin: false });
    expect(last().body).toEqual({ email: "ada@example.test", code, authKey: "key-1" });

    const again = await client.login("ada@example.test", "key-1");
    expect(last()).toMatchObject({ path: "/api/auth/login", body: { email: "ada@example.test", authKey: "key-1" } });
    expect(await client.me(again.token)).toMatchObject({ email: "ada@example.test" });
    expect(last()).toMatchObject({ method: "GET", path: "/api/auth/me" });
    expect(last().headers.authorization).toBe(`Bearer ${again.token}`);

    await client.logout(again.token);
    expect(last()).toMatchObject({ path: "/api/auth/logout" });
    const gone = await failure(client.me(again.token));
    expect(gone.status).toBe(401);
    await client.me(again.token).catch((e) => expect(isSignedOut(e)).toBe(true));
  });

  it("tells apart the failures the screens show", async () => {
    await account("bob@example.test");
    expect(await failure(client.register("bob@example.test", "k", "Bob"))).toMatchObject({ status: 409 });
    expect(await failure(client.login("bob@example.test", "wrong"))).toEqual({
      message: "The email or password is not correct.", status: 401, code: undefined,
    });
    for (let i = 0; i < 4; i++) await client.login("bob@example.test", "wrong").catch(() => {});
    expect(await failure(client.login("bob@example.test", "key-1"))).toMatchObject({ status: 429 });
  });

  it("moves an older account's password to the auth key on a retry", async () => {
    service.hooks.createUser("old@example.test", { name: "Old", password: "plain-old" });
    expect(await failure(client.login("old@example.test", "new-key"))).toMatchObject({ code: "PASSWORD_UPGRADE" });
    await client.login("old@example.test", "new-key", "plain-old");
    expect(last().body).toEqual({ email: "old@example.test", authKey: "new-key", password: "plain-old" });
    expect((await client.login("old@example.test", "new-key")).email).toBe("old@example.test");
  });

  it("changes, resets and deletes with the keys they carry", async () => {
    const user = await account("cy@example.test");
    await client.changePassword(user.token, "key-1", "key-2");
    expect(last()).toMatchObject({ path: "/api/auth/change-password", body: { currentAuthKey: "key-1", newAuthKey: "key-2" } });
    expect(last().headers.authorization).toBe(`Bearer ${user.token}`);
    const signed = await client.login("cy@example.test", "key-2");
    expect(await failure(client.changePassword(signed.token, "bad", "key-3"))).toMatchObject({ status: 401 });

    expect(await client.forgot("cy@example.test")).toEqual({ configured: true });
    expect(await failure(client.reset("cy@example.test", "nope", "key-9"))).toMatchObject({ code: "BAD_CODE" });
    await client.reset("cy@example.test", service.hooks.mailedCode("cy@example.test")!, "key-9");
    expect(last().body).toEqual({ email: "cy@example.test", code: expect.any(String), newAuthKey: "key-9" });
    const after = await client.login("cy@example.test", "key-9");

    await client.deleteAccount(after.token, "key-9");
    expect(last()).toMatchObject({ path: "/api/auth/delete-account", body: { authKey: "key-9" } });
    expect(await failure(client.login("cy@example.test", "key-9"))).toMatchObject({ status: 401 });

    service.hooks.createUser("root@example.test", { authKey: "admin-key", admin: true });
    const admin = await client.login("root@example.test", "admin-key");
    expect(await failure(client.deleteAccount(admin.token, "admin-key"))).toMatchObject({ code: "ADMIN" });

    service.hooks.setMailConfigured(false);
    expect(await client.forgot("cy@example.test")).toEqual({ configured: false });
    expect(await client.register("dee@example.test", "k", "Dee")).toEqual({ verify: true, sent: false });
    await client.resendVerification("dee@example.test");
    expect(last()).toMatchObject({ path: "/api/auth/verify/resend", body: { email: "dee@example.test" } });
    service.hooks.setMailConfigured(true);
  });
});

describe("first-aid links", () => {
  it("from a helper's link to the computer's ready report, and once only", async () => {
    const helper = await account("helper@example.test");
    expect(await failure(client.helpCreate("", "Grace"))).toMatchObject({ status: 401 });
    const link = await client.helpCreate(helper.token, "Grace");
    expect(link.remainingMs).toBeGreaterThan(0);
    expect(await client.helpInfo(link.token)).toEqual({ state: "waiting", helperName: "Grace" });
    expect(last()).toMatchObject({ method: "GET", path: "/api/help/info" });
    expect(await client.helpStatus(link.token, link.secret)).toMatchObject({ state: "waiting" });

    const report = { token: link.token, deviceId: "123456789", deviceKey: "k".repeat(32), pin: "s".repeat(24), hostname: "pc", control: true };
    await client.helpReady(report);
    expect(last().body).toEqual(report);
    expect(await client.helpStatus(link.token, link.secret)).toEqual({
      state: "ready", deviceId: "123456789", pin: "s".repeat(24), hostname: "pc", control: true,
    });
    expect(await failure(client.helpReady(report))).toMatchObject({ code: "HELP_IN_USE", message: "This link was already answered somewhere else." });

    const stale = service.hooks.createHelpLink("Grace");
    service.hooks.expireHelpLink(stale.token);
    expect(await failure(client.helpReady({ ...report, token: stale.token }))).toMatchObject({ code: "HELP_EXPIRED" });
    expect(await client.helpStatus(stale.token, stale.secret)).toEqual({ state: "expired" });
    expect(await failure(client.helpInfo(stale.token))).toMatchObject({ status: 404 });

    const cancelled = await client.helpCreate(helper.token, "Grace");
    await client.helpCancel(cancelled.token, cancelled.secret);
    expect(last()).toMatchObject({ path: "/api/help/cancel", body: { token: cancelled.token, secret: cancelled.secret } });
    expect(await client.helpStatus(cancelled.token, cancelled.secret)).toEqual({ state: "expired" });
  });
});

describe("address book and presence", () => {
  it("keeps the devices under this start's instance", async () => {
    expect(instance).toMatch(/^[A-Za-z0-9_-]{24}$/);
    const user = await account("book@example.test");
    const devices = [{ deviceId: "123456789", name: "Office", pinEnc: { v: 2 }, isFavorite: true }];
    expect(await client.saveAddressBook(user.token, devices)).toEqual(devices);
    expect(last().body).toEqual({ seal: 2, instance, devices });
    expect(await client.addressBook(user.token)).toEqual(devices);
    expect(last().path).toBe("/api/addressbook");
    expect(service.hooks.requests().at(-1)!.headers.authorization).toBe(`Bearer ${user.token}`);
  });

  it("asks about distinct digit IDs only, 20 without a token and 200 with one", async () => {
    service.hooks.setPresence(["123456789"], ["123456789"]);
    const before = service.hooks.requests().length;
    expect(await client.presence(["12345", "abc"])).toEqual({ online: [], accountAccess: [] });
    expect(service.hooks.requests().length).toBe(before);

    expect(await client.presence(["123 456 789", "123-456-789", "987654321"])).toEqual({
      online: ["123456789"], accountAccess: ["123456789"],
    });
    expect(last().body).toEqual({ ids: ["123456789", "987654321"] });
    expect(last().headers.authorization).toBeUndefined();

    const many = Array.from({ length: 250 }, (_, i) => String(100000000 + i));
    await client.presence(many);
    expect((last().body as { ids: string[] }).ids).toHaveLength(20);
    const user = await account("presence@example.test");
    await client.presence(many, user.token);
    expect((last().body as { ids: string[] }).ids).toHaveLength(200);
    expect(presenceIds(["1234567", "1234567"], false)).toEqual(["1234567"]);
  });
});

describe("answers that are not the service's", () => {
  const against = (status: number, body: string) =>
    createServiceClient({
      signalUrl: () => "wss://service.test/ws",
      fetchFn: async () => new Response(body, { status }),
    });

  it("a status without a JSON error reads as \"Request failed (status)\"", async () => {
    expect(await failure(against(500, "<html>Internal error</html>").me("t"))).toEqual({
      message: "Request failed (500)", status: 500, code: undefined,
    });
  });

  it("success false fails even with 200; a non-JSON 200 is an empty answer", async () => {
    expect(await failure(against(200, JSON.stringify({ success: false, error: "Nope", code: "X" })).logout("t"))).toEqual({
      message: "Nope", status: 200, code: "X",
    });
    expect(await against(200, "<html>ok</html>").helpInfo("abcdefgh")).toEqual({ state: "", helperName: "" });
  });

  it("presence of an unreachable service is none online", async () => {
    const broken = createServiceClient({ signalUrl: () => "wss://service.test/ws", fetchFn: async () => Promise.reject(new TypeError("offline")) });
    expect(await broken.presence(["123456789"])).toEqual({ online: [], accountAccess: [] });
  });

  it("the base follows the signaling URL: https for wss", async () => {
    const seen: string[] = [];
    const c = createServiceClient({
      signalUrl: () => "wss://relay.test:8443/ws",
      fetchFn: async (url) => {
        seen.push(String(url));
        return new Response("{}", { status: 200 });
      },
    });
    await c.helpInfo("abc/def");
    expect(seen).toEqual(["https://relay.test:8443/api/help/info?token=abc%2Fdef"]);
  });
});
