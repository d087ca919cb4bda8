import { beforeEach, describe, expect, it, vi } from "vitest";
import { SecretStore } from "../account/secretStore";
import {
  addEntry, cleanEntries, formatDeviceId, mergePulled, noteConnection, osFromPlatform, removeEntry,
  saveAfterConnection, toggleFavorite, type AddressBookEntry,
} from "./book";
import { exportFileName, exportText, importEntries, invalidJsonAlert, readImportFile } from "./exchange";
import { addHistory, elapsedText, readHistory, writeHistory, type HistoryEntry } from "./history";
import { bookKeptAtStart, clearStoredAddressBook, readAddressBook, writeAddressBook } from "./storage";

const entry = (over: Partial<AddressBookEntry> = {}): AddressBookEntry => ({
  id: "dev-1000", name: "Office", deviceId: "123 456 789", os: "linux", group: "Work",
  isOnline: false, isFavorite: false, ...over,
});

beforeEach(() => localStorage.clear());

describe("address book operations", () => {
  it("cleans stored lists of non-objects and samples in either ID form", () => {
    const list = cleanEntries([
      null, 3, "x", [], entry(), entry({ id: "dev-2" }), entry({ id: "a", deviceId: "482 910 374" }),
      entry({ id: "b", deviceId: "482910374" }), entry({ id: "c", deviceId: "777888999" }),
    ]);
    expect(list.map((e) => e.id)).toEqual(["dev-1000", "c"]);
    expect(cleanEntries({ devices: [] })).toEqual([]);
  });

  it("adds to the front, merges an existing ID, and gives each add its own id", () => {
    const one = addEntry([], { deviceId: "123456789", name: "A", pin: "p" }, 5);
    expect(one[0]).toMatchObject({ id: "dev-5", deviceId: "123 456 789", name: "A", isOnline: false });
    const merged = addEntry(one, { deviceId: "123-456-789", name: "B" }, 6);
    expect(merged).toHaveLength(1);
    expect(merged[0]).toMatchObject({ id: "dev-5", name: "B", pin: "p", deviceId: "123 456 789" });
    const two = addEntry(addEntry(merged, { deviceId: "11122" }, 6), { deviceId: "333444555" }, 6);
    expect(two.map((e) => e.id)).toEqual(["dev-7", "dev-6", "dev-5"]);
    expect(addEntry([], { deviceId: "123-456-789" }, 1, true)[0].deviceId).toBe("123-456-789");
    expect(removeEntry(two, "dev-6").map((e) => e.id)).toEqual(["dev-7", "dev-5"]);
  });

  it("toggles favourites by id or digits, and marks an unknown ID in Favorites", () => {
    const list = [entry()];
    expect(toggleFavorite(list, "dev-1000", 9)[0].isFavorite).toBe(true);
    expect(toggleFavorite(list, "123456789", 9)[0].isFavorite).toBe(true);
    const added = toggleFavorite(list, "987654321", 9);
    expect(added[1]).toEqual({
      id: "fav-9", name: "Device 987 654 321", deviceId: "987 654 321", os: "other",
      group: "Favorites", isOnline: false, isFavorite: true,
    });
  });

  it("saves after a connection and notes a connection with its code", () => {
    const saved = saveAfterConnection([], { deviceId: "987654321", name: "Home", isFavorite: true, platform: "Darwin 23", unattendedPassword: "up" }, 7);
    expect(saved[0]).toMatchObject({ id: "device-7", deviceId: "987 654 321", os: "mac", group: "Cihazlarım", isOnline: true, unattendedPassword: "up" });
    const again = saveAfterConnection(saved, { deviceId: "987 654 321", name: "Home 2", isFavorite: false }, 8);
    expect(again).toHaveLength(1);
    expect(again[0]).not.toHaveProperty("unattendedPassword");

    const noted = noteConnection([entry({ pin: "old" })], "123456789", {
      os: "windows", save: { field: "unattendedPassword", code: "new", replaces: "pin" },
    }, "2026-01-02T03:04:05.000Z");
    expect(noted[0]).toMatchObject({ os: "windows", isOnline: true, lastConnected: "2026-01-02T03:04:05.000Z", unattendedPassword: "new" });
    expect(noted[0]).not.toHaveProperty("pin");
  });

  it.each([
    ["MacIntel", "mac"], ["darwin", "mac"], ["Windows 11", "windows"], ["linux", "linux"], ["", "other"], ["FreeBSD", "other"],
  ])("OS of platform %j is %s", (platform, os) => expect(osFromPlatform(platform)).toBe(os));

  it("merges a pull by digits: service values first, local group, id and codes it lacks", () => {
    const local = [entry({ pin: "local-pin", lastConnected: "t", location: "Desk" }), entry({ id: "dev-2000", deviceId: "555666777" })];
    const merged = mergePulled(local, [
      { deviceId: "123456789", name: "Renamed", os: "", isFavorite: true, unattendedPassword: "svc" },
      { deviceId: "111222333" },
      { deviceId: "482910374", name: "sample" },
    ]);
    expect(merged).toEqual([
      { ...local[0], name: "Renamed", isFavorite: true, unattendedPassword: "svc" },
      local[1],
      { id: "cloud-111222333", name: "Device 111 222 333", deviceId: "111 222 333", os: "other", group: "Cihazlarım", isOnline: false, isFavorite: false },
    ]);
  });

  it("formats nine digits in groups and leaves other lengths plain", () => {
    expect(["123456789", "12 34 56 78 9", "12345", ""].map(formatDeviceId)).toEqual(["123 456 789", "123 456 789", "12345", ""]);
  });
});

describe("stored book", () => {
  it("keeps codes out of local storage, moves plain ones, and drops codes of removed entries", async () => {
    const secrets = SecretStore.inMemory();
    localStorage.setItem("remote_address_book_v2", JSON.stringify([entry({ pin: "p1", unattendedPassword: "u1" }), entry({ id: "x", deviceId: "111222333", pin: "p2" })]));
    const list = readAddressBook(secrets);
    expect(list[0]).toMatchObject({ pin: "p1", unattendedPassword: "u1" });
    expect(localStorage.getItem("remote_address_book_v2")).not.toMatch(/p1|u1|p2/);
    expect(secrets.names().sort()).toEqual(["code:111222333:pin", "code:123456789:pin", "code:123456789:unattended"]);
    expect(readAddressBook(secrets)).toEqual(list);

    writeAddressBook([{ ...list[0], unattendedPassword: undefined }], secrets);
    expect(secrets.names()).toEqual(["code:123456789:pin"]);
    clearStoredAddressBook(secrets);
    expect(secrets.names()).toEqual([]);
    expect(localStorage.getItem("remote_address_book_v2")).toBeNull();
  });

  it.each([
    ["owner is the signed-in account", "a@x", "a@x", [], true],
    ["owner is another account", "a@x", "b@x", [], false],
    ["owner and nobody signed in", "a@x", "", [], false],
    ["never pulled, signed out", "", "", [entry()], true],
    ["no owner but cloud entries, signed out", "", "", [entry({ id: "cloud-123456789" })], false],
    ["no owner, cloud entries, signed in", "", "a@x", [entry({ id: "cloud-123456789" })], true],
  ])("at start: %s", (_what, owner, email, list, kept) => {
    expect(bookKeptAtStart(list, owner, email)).toBe(kept);
  });
});

describe("history", () => {
  it("keeps the newest 50 and survives a reload", () => {
    let list: HistoryEntry[] = [];
    for (let i = 1; i <= 51; i++) list = addHistory(list, { id: `hist-${1000 + i}`, deviceId: "123456789", name: "A", os: "linux", date: "d", duration: "1s" });
    expect(list).toHaveLength(50);
    expect(list.at(-1)!.id).toBe("hist-1002");
    writeHistory(list);
    expect(readHistory()).toEqual(list);
  });

  it.each([[0, "0s"], [1499, "1s"], [59_500, "1m 0s"], [61_000, "1m 1s"], [3_599_000, "59m 59s"], [3_660_000, "1h 1m"]])(
    "%i ms reads %s", (ms, text) => expect(elapsedText(ms)).toBe(text));
});

describe("export and import", () => {
  it("exports without codes under a dated name", () => {
    expect(exportFileName(new Date(2026, 0, 5, 23, 59))).toBe("quorvane_addressbook_2026-01-05.json");
    const text = exportText([entry({ pin: "secret-pin", unattendedPassword: "secret-up" })]);
    expect(text).not.toMatch(/secret/);
    expect(text).toContain('\n  {\n    "id": "dev-1000"');
  });

  it("imports arrays and { devices }, keeps the file's ID text, and rejects what is not JSON", () => {
    expect(importEntries(JSON.stringify({ devices: [{ deviceId: "123-456-789" }, { name: "no id" }] }))).toEqual([
      { name: "Device 123 456 789", deviceId: "123-456-789", pin: undefined, os: "other", group: "Cihazlarım", location: undefined, isOnline: false, isFavorite: false },
    ]);
    expect(importEntries(JSON.stringify([{ deviceId: 12345, name: "N", pin: "1", os: "mac", group: "Servers", isFavorite: true }]))[0])
      .toMatchObject({ deviceId: "12345", name: "N", pin: "1", os: "mac", group: "Servers", isFavorite: true });
    expect(() => importEntries("{not json")).toThrow(invalidJsonAlert);
  });

  it("a chosen file that is not JSON shows the alert and adds nothing", async () => {
    const alert = vi.fn();
    expect(await readImportFile(new Blob(["nope"]), alert)).toEqual([]);
    expect(alert).toHaveBeenCalledWith("Geçersiz JSON dosyası!");
    expect(await readImportFile(new Blob(['[{"deviceId":"1"}]']), alert)).toHaveLength(1);
    expect(alert).toHaveBeenCalledTimes(1);
  });
});
