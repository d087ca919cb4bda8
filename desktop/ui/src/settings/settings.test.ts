import { afterEach, describe, expect, it, vi } from "vitest";
import { refuse, scriptedNative, type Handler } from "../testing/scriptedNative";
import { effectiveSignalUrl, serviceBase, signalHostLabel, storedSignalUrl, webSite, webSiteLabel } from "./signalUrl";
import {
  checkUnattendedForm,
  defaultUnattendedConfig,
  passwordStrength,
  readUnattendedConfig,
  saveUnattendedConfig,
  type UnattendedConfig,
  type UnattendedDeps,
} from "./unattended";
import { isNewerVersion } from "./version";

afterEach(() => localStorage.clear());

describe("isNewerVersion", () => {
  it.each([
    ["0.1.36", "0.1.36", false],
    ["0.1.37", "0.1.36", true],
    ["0.2.0", "0.1.36", true],
    ["0.1.35", "0.1.36", false],
    ["0.1.36.1", "0.1.36", true],
    ["0.1.36.0", "0.1.36", false],
    ["0.1.x", "0.1.0", false],
    ["0.1.x", "0.0.9", true],
    ["1", "0.9.9", true],
  ])("%s over %s: %s", (a, b, newer) => {
    expect(isNewerVersion(a, b)).toBe(newer);
  });
});

describe("signaling URL and the sites it names", () => {
  it.each([
    [null, null],
    ["wss://relay.test/ws", "wss://relay.test/ws"],
    ["ws://10.0.0.2:3000/ws", "ws://10.0.0.2:3000/ws"],
    ["http://relay.test/ws", null],
    ["WSS://relay.test/ws", null],
    ["", null],
  ])("stored %j is used as %j", (stored, used) => {
    expect(storedSignalUrl(stored)).toBe(used);
  });

  it("prefers the stored URL, then the running host's, then the default", () => {
    expect(effectiveSignalUrl("wss://a.test/ws", "ws://b.test/ws")).toBe("wss://a.test/ws");
    expect(effectiveSignalUrl(null, "ws://b.test/ws")).toBe("ws://b.test/ws");
    expect(effectiveSignalUrl(null, "")).toMatch(/^wss?:\/\//);
  });

  it.each([
    ["ws://localhost:3000/ws", "http://localhost:3000", "localhost:3000"],
    ["wss://relay.test/ws", "https://relay.test", "relay.test"],
    ["wss://[::1]:8443/ws", "https://[::1]:8443", "[::1]:8443"],
  ])("%s: service %s", (url, base, label) => {
    expect(serviceBase(url)).toBe(base);
    expect(webSite(url)).toBe(`${base}/`);
    expect(webSiteLabel(webSite(url))).toBe(label);
    expect(signalHostLabel(url)).toBe(label);
  });

  it("a URL that cannot be read gives the default site and shows as itself", () => {
    expect(serviceBase("not a url")).toBeNull();
    expect(webSite("not a url")).toMatch(/^https?:\/\//);
    expect(signalHostLabel("not a url")).toBe("not a url");
    expect(signalHostLabel("")).toBe("");
  });
});

describe("unattended settings", () => {
  const on: UnattendedConfig = { ...defaultUnattendedConfig, enabled: true, password: "Secret-123" };

  function deps(handler: Handler) {
    const s = scriptedNative({ set_unattended_password: handler });
    const log: string[] = [];
    const configs: UnattendedConfig[] = [];
    const d: UnattendedDeps = {
      native: s.native,
      setConfig: (c) => configs.push(c),
      refreshHostStatus: () => log.push("refresh"),
      showNotice: () => log.push("notice"),
      setStatus: (t) => log.push(t),
    };
    return { s, d, log, configs };
  }

  it("a save sends the password, keeps no copy of it and refreshes the host status", async () => {
    const { s, d, log, configs } = deps(() => null);
    expect(await saveUnattendedConfig(d, defaultUnattendedConfig, on)).toEqual({ ok: true });
    expect(s.calls[0].args).toEqual({ password: "Secret-123" });
    expect(configs).toEqual([{ ...on, password: "" }]);
    expect(localStorage.getItem("remote_unattended_config")).not.toContain("Secret");
    expect(readUnattendedConfig()).toEqual({ ...on, password: "" });
    expect(log).toEqual(["Unattended access enabled", "refresh"]);
  });

  it.each([
    ["off", { ...on, enabled: false }],
    ["on without a password", { ...on, password: "" }],
  ])("%s sends null", async (_, next) => {
    const { s, d } = deps(() => null);
    await saveUnattendedConfig(d, on, next);
    expect(s.calls[0].args).toEqual({ password: null });
  });

  it("a refusal for a viewer's press puts the previous record back, in storage too", async () => {
    const { d, log, configs } = deps(refuse("VIEWER_DECISION"));
    const previous = { ...defaultUnattendedConfig };
    expect(await saveUnattendedConfig(d, previous, on)).toEqual({ ok: false, refused: true, error: "VIEWER_DECISION" });
    expect(configs.at(-1)).toEqual(previous);
    expect(readUnattendedConfig().enabled).toBe(false);
    expect(log).toEqual(["Unattended access error: VIEWER_DECISION", "notice"]);
  });

  it("a failed host restart keeps the new record (the host saved it) and reports the error", async () => {
    const { d, log } = deps(refuse("A session PIN is required"));
    expect(await saveUnattendedConfig(d, defaultUnattendedConfig, on)).toEqual({
      ok: false, refused: false, error: "A session PIN is required",
    });
    expect(readUnattendedConfig().enabled).toBe(true);
    expect(log).not.toContain("refresh");
  });

  it.each([
    ["nothing stored", null, defaultUnattendedConfig],
    ["not JSON", "{oops", defaultUnattendedConfig],
    ["a list", "[1,2]", defaultUnattendedConfig],
    ["a record with a plain password", JSON.stringify({ enabled: true, password: "old-secret", lockOnDisconnect: false }),
      { ...defaultUnattendedConfig, enabled: true, lockOnDisconnect: false }],
    ["mistyped fields", JSON.stringify({ enabled: "yes", trustedDevices: 3 }), defaultUnattendedConfig],
  ])("reading %s", (_, stored, expected) => {
    if (stored !== null) localStorage.setItem("remote_unattended_config", stored);
    expect(readUnattendedConfig()).toEqual(expected);
  });

  it.each([
    [true, "12345", "12345", "settings.password_too_short"],
    [true, "123456", "123457", "settings.passwords_do_not_match"],
    [true, " 1234 ", " 1234 ", null],
    [true, "123456", "123456", null],
    [false, "", "x", null],
  ])("form on=%s %j/%j gives %s", (enabled, password, confirm, error) => {
    expect(checkUnattendedForm(enabled, password, confirm)).toBe(error);
  });

  it.each([
    ["", "Yok", 0],
    ["abc", "Zayıf", 0.25],
    ["abcdefgh", "Orta", 0.5],
    ["abcdefghijkl", "Güçlü", 0.75],
    ["Abcdefghij1!", "Çok Güçlü", 1],
    ["Abcdefghij1k", "Güçlü", 0.75],
  ])("strength of %j is %s", (password, label, fraction) => {
    expect(passwordStrength(password)).toEqual({ label, fraction });
  });
});

describe("storage that refuses access", () => {
  it("reads as the defaults", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readUnattendedConfig()).toEqual(defaultUnattendedConfig);
    expect(storedSignalUrl()).toBeNull();
    spy.mockRestore();
  });
});
