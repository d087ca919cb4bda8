import { afterEach, describe, expect, it, vi } from "vitest";
import { clearRefusals, isAuthFailure, isRefused, recordRefusal, refusalsKey, secretTag } from "./refusals";

afterEach(() => {
  vi.unstubAllGlobals();
  clearRefusals();
  localStorage.clear();
});

const day = 86_400_000;

describe("account refusals", () => {
  it("stores a tag, per device and per secret, for 24 hours", () => {
    recordRefusal("123 456 789", "secret-a", 1_000);
    const stored = JSON.parse(localStorage.getItem(refusalsKey)!);
    expect(stored).toEqual({ "123456789": { at: 1_000, tag: secretTag("secret-a") } });
    expect(stored["123456789"].tag).toMatch(/^[0-9a-f]{16}$/);
    expect(localStorage.getItem(refusalsKey)).not.toContain("secret-a");
    expect(isRefused("123456789", "secret-a", 1_000 + day - 1)).toBe(true);
    expect(isRefused("123456789", "secret-b", 1_000)).toBe(false);
    expect(isRefused("123456788", "secret-a", 1_000)).toBe(false);
    expect(isRefused("123456789", "secret-a", 1_000 + day)).toBe(false);
  });

  it("keeps one entry per device and prunes old ones on write", () => {
    recordRefusal("111111", "a", 0);
    recordRefusal("222222", "a", 10);
    recordRefusal("222222", "b", day + 5);
    expect(JSON.parse(localStorage.getItem(refusalsKey)!)).toEqual({ "222222": { at: day + 5, tag: secretTag("b") } });
  });

  it.each([["not JSON", "{"], ["a list", "[1]"], ["null", "null"]])("reads %s as empty", (_n, text) => {
    localStorage.setItem(refusalsKey, text);
    expect(isRefused("123456", "a")).toBe(false);
    recordRefusal("123456", "a", 5);
    expect(isRefused("123456", "a", 5)).toBe(true);
  });

  it("lives in memory without localStorage", () => {
    vi.stubGlobal("localStorage", undefined);
    recordRefusal("123456", "a", 5);
    expect(isRefused("123456", "a", 6)).toBe(true);
    clearRefusals();
    expect(isRefused("123456", "a", 6)).toBe(false);
  });

  it("survives a storage that refuses writes", () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(() => recordRefusal("123456", "a")).not.toThrow();
    setItem.mockRestore();
  });

  it("clears everything on sign-out", () => {
    recordRefusal("123456", "a");
    clearRefusals();
    expect(localStorage.getItem(refusalsKey)).toBeNull();
    expect(isRefused("123456", "a")).toBe(false);
  });

  it.each([["AUTH_FAILED", true], ["ACCOUNT_AUTH_FAILED", true], ["ACCOUNT_ACCESS_UNAVAILABLE", false], [null, false]])(
    "isAuthFailure(%j)",
    (code, yes) => expect(isAuthFailure(code)).toBe(yes),
  );
});
