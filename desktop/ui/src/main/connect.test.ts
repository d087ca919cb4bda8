import { afterEach, describe, expect, it, vi } from "vitest";
import { accountAccessSecret, accountKeysFromStoredMaster } from "../account/keys";
import type { AddressBookEntry } from "../addressbook/book";
import { recordRefusal } from "../viewer/refusals";
import {
  callerName, chooseCredential, formatIdEntry, matchesFilter, matchesSearch, menuPosition,
  offeredAccountSecret, recentConnections, webLink, type BookFilter,
} from "./connect";

const entry = (over: Partial<AddressBookEntry> = {}): AddressBookEntry => ({
  id: "dev-1", name: "Office", deviceId: "123 456 789", os: "linux", group: "Work", isOnline: false, isFavorite: false, ...over,
});

afterEach(() => localStorage.clear());

describe("credential choice", () => {
  it.each([
    ["typed code that differs from the saved one", " other1 ", entry({ pin: "abc234" }), { kind: "typed", code: "other1" }],
    ["typed code equal to the saved PIN", "abc234", entry({ pin: "abc234" }),
      { kind: "saved", code: "abc234", secretKind: "pin", field: "pin", accountSecret: "S" }],
    ["unattended password wins over the PIN", "", entry({ pin: "abc234", unattendedPassword: "long pass" }),
      { kind: "saved", code: "long pass", secretKind: "unattended", field: "unattendedPassword", accountSecret: "S" }],
    ["nothing saved, a secret offered", "", entry(), { kind: "account", accountSecret: "S" }],
    ["not in the book, blank typed", "  ", undefined, { kind: "account", accountSecret: "S" }],
  ])("%s", async (_name, typed, e, expected) => {
    expect(await chooseCredential(typed, e, async () => "S")).toEqual(expected);
  });

  it("asks when nothing is usable, and looks up no secret for a typed code", async () => {
    expect(await chooseCredential("", entry(), async () => null)).toEqual({ kind: "ask" });
    const lookup = vi.fn(async () => "S");
    await chooseCredential("typed1", undefined, lookup);
    expect(lookup).not.toHaveBeenCalled();
  });
});

describe("the account access secret offered", () => {
  const master = btoa(String.fromCharCode(...new Uint8Array(32).fill(7)));

  it("needs keys, a token, the service's word and no refusal within a day", async () => {
    const keys = (await accountKeysFromStoredMaster(master))!;
    const secret = await accountAccessSecret(keys, "123456789");
    const presence = vi.fn(async () => ({ online: [], accountAccess: ["123456789"] }));
    const source = { keys, token: "tok", presenceDetails: presence, now: 1_000 };
    expect(await offeredAccountSecret("123456789", source)).toBe(secret);
    expect(presence).toHaveBeenCalledWith(["123456789"], "tok");

    expect(await offeredAccountSecret("123456789", { ...source, token: null })).toBeNull();
    expect(await offeredAccountSecret("123456789", { ...source, keys: null })).toBeNull();
    expect(await offeredAccountSecret("987654321", source)).toBeNull();
    expect(await offeredAccountSecret("123456789", { ...source, presenceDetails: async () => Promise.reject(new Error("down")) })).toBeNull();

    recordRefusal("123456789", secret, 1_000);
    expect(await offeredAccountSecret("123456789", { ...source, now: 1_000 + 86_399_000 })).toBeNull();
    expect(await offeredAccountSecret("123456789", { ...source, now: 1_000 + 86_401_000 })).toBe(secret);
  });
});

describe("texts and layout", () => {
  it.each([
    ["", ""], ["12", "12"], ["123", "123"], ["1234", "123 4"], ["123456", "123 456"], ["1234567", "123 456 7"],
    ["123-456-789", "123 456 789"], ["1 2 3 4 5 6 7 8 9 0 1", "123 456 789"], ["abc", ""],
  ])("ID entry %j shows %j", (typed, shown) => expect(formatIdEntry(typed)).toBe(shown));

  it("names this computer to the host", () => {
    expect(callerName(null)).toBe("Quorvane Desktop");
    expect(callerName({ device_id: "123456789", pin: "p", hostname: "desk", platform: "linux" })).toBe("desk (123 456 789)");
  });

  it.each([
    // button right 300, top 500 in a 1000×700 window: 224 left of the right edge, 10 above the top
    [{ right: 300, top: 500 }, { width: 1000, height: 700 }, { left: 76, bottom: 210 }],
    [{ right: 100, top: 500 }, { width: 1000, height: 700 }, { left: 16, bottom: 210 }],
    [{ right: 990, top: 500 }, { width: 1000, height: 700 }, { left: 760, bottom: 210 }],
    [{ right: 300, top: 700 }, { width: 1000, height: 700 }, { left: 76, bottom: 16 }],
  ])("options menu for %j in %j", (button, win, expected) => expect(menuPosition(button, win)).toEqual(expected));

  it("makes the web link with the digits and the encoded name", () => {
    expect(webLink("http://127.0.0.1:8080", { deviceId: "123 456 789", name: "Ofis & Ev" }))
      .toBe("http://127.0.0.1:8080/app/?id=123456789&name=Ofis%20%26%20Ev&add=true");
  });
});

describe("search and filters", () => {
  const list = [
    entry({ id: "a", name: "Office Mac", deviceId: "111 222 333", group: "Work", isOnline: true }),
    entry({ id: "b", name: "Home", deviceId: "444555666", group: "Cihazlarım", isFavorite: true }),
    entry({ id: "c", name: "db", deviceId: "777 888 999", group: "Servers" }),
    entry({ id: "d", name: "Laptop", deviceId: "123123123", group: "Personal", location: "Bu Bilgisayar" }),
  ];
  const ids = (pred: (e: AddressBookEntry) => boolean) => list.filter(pred).map((e) => e.id).join("");

  it.each([
    ["office", "a"], ["OFFICE", "a"], ["222 333", "a"], ["222333", ""], ["4445", "b"], ["serv", "c"], ["", "abcd"],
  ])("search %j finds %j", (q, found) => expect(ids((e) => matchesSearch(e, q))).toBe(found));

  it.each<[BookFilter, string]>([
    ["all", "abcd"], ["online", "a"], ["offline", "bcd"], ["favorites", "b"], ["mine", "bd"], ["work", "a"], ["servers", "c"],
  ])("filter %s keeps %j", (f, kept) => expect(ids((e) => matchesFilter(e, f))).toBe(kept));

  it("lists at most four connected entries, newest first", () => {
    const at = (id: string, iso?: string) => entry({ id, ...(iso ? { lastConnected: iso } : {}) });
    const recent = recentConnections([
      at("old", "2026-01-01T00:00:00Z"), at("never"), at("bad", "not a date"), at("new", "2026-03-01T00:00:00Z"),
      at("mid", "2026-02-01T00:00:00Z"), at("x", "2025-01-01T00:00:00Z"), at("y", "2025-06-01T00:00:00Z"),
    ]);
    expect(recent.map((e) => e.id)).toEqual(["new", "mid", "old", "y"]);
  });
});
