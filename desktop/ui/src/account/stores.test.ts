// @vitest-environment node
// The keys database and the secret store over an in-memory IndexedDB; the same code runs against
// Chromium's real IndexedDB in the browser tests.
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, it } from "vitest";
import { openDatabase, requestResult, inTransaction } from "./idb";
import { accountKeysFromStoredMaster, openCode, sealCode } from "./keys";
import { clearAccountKeys, loadAccountKeys, saveAccountKeys, useKeysDatabase } from "./keysDb";
import vectors from "./oracle/vectors.json";
import { SecretStore, codeSecret, tokenSecret } from "./secretStore";

const v = vectors.cases[0];

afterEach(() => useKeysDatabase(() => undefined));

describe("keys database", { timeout: 300_000 }, () => {
  it("keeps this account's keys, usable after reading, and forgets them on clear", async () => {
    const idb = new IDBFactory();
    useKeysDatabase(() => idb);
    const keys = (await accountKeysFromStoredMaster(v.master))!;
    expect(await saveAccountKeys("  ALICE@example.com ", keys)).toBe(true);
    const loaded = await loadAccountKeys("alice@example.com");
    expect(loaded).not.toBeNull();
    expect(loaded!.legacy).toBeUndefined();
    expect(loaded!.vault.extractable).toBe(false);
    expect(await openCode(keys, "c", await sealCode(loaded!, "c", "1234"))).toBe("1234");
    expect(await loadAccountKeys("bob@example.com")).toBeNull();
    expect(await clearAccountKeys()).toBe(true);
    expect(await loadAccountKeys("alice@example.com")).toBeNull();
  });

  it("rewrites an older record without its legacy key, and ignores incomplete ones", async () => {
    const idb = new IDBFactory();
    useKeysDatabase(() => idb);
    const keys = (await accountKeysFromStoredMaster(v.master))!;
    const db = await openDatabase(idb, "quorvane-keys", ["account"]);
    const put = (value: unknown) => inTransaction(db, "account", "readwrite", (s) => requestResult(s.put(value, "current")));
    await put({ email: v.normalEmail, vault: keys.vault, access: keys.access, legacy: keys.legacy });
    expect(await loadAccountKeys(v.email)).not.toBeNull();
    const stored = await inTransaction(db, "account", "readonly", (s) => requestResult(s.get("current")));
    expect(Object.keys(stored as object).sort()).toEqual(["access", "email", "vault"]);
    await put({ email: v.normalEmail, vault: keys.vault, access: "not a key" });
    expect(await loadAccountKeys(v.email)).toBeNull();
    db.close();
  });

  it("behaves as an empty database without IndexedDB", async () => {
    useKeysDatabase(() => undefined);
    const keys = (await accountKeysFromStoredMaster(v.master))!;
    expect(await saveAccountKeys(v.email, keys)).toBe(false);
    expect(await loadAccountKeys(v.email)).toBeNull();
    expect(await clearAccountKeys()).toBe(false);
  });
});

describe("secret store", { timeout: 300_000 }, () => {
  it("writes through sealed values that a later start reads back", async () => {
    const idb = new IDBFactory();
    const first = await SecretStore.open(idb);
    expect(first.persistent).toBe(true);
    void first.set(tokenSecret, "tok-123");
    void first.set(codeSecret("123456789", "pin"), "k7m3pq");
    void first.set(codeSecret("123456789", "unattended"), "gone soon");
    expect(await first.delete(codeSecret("123456789", "unattended"))).toBe(true);

    const db = await openDatabase(idb, "quorvane-secrets", ["key", "secrets"]);
    const raw = await inTransaction(db, "secrets", "readonly", (s) => requestResult(s.getAll()));
    const rawKey = await inTransaction(db, "key", "readonly", (s) => requestResult(s.get("sealing")));
    db.close();
    expect(raw).toHaveLength(2);
    for (const r of raw as Array<{ data: ArrayBuffer }>) {
      expect(new TextDecoder().decode(r.data)).not.toMatch(/tok-123|k7m3pq/);
    }
    expect((rawKey as CryptoKey).extractable).toBe(false);

    const second = await SecretStore.open(idb);
    expect(second.get(tokenSecret)).toBe("tok-123");
    expect(second.get(codeSecret("123456789", "pin"))).toBe("k7m3pq");
    expect(second.names().sort()).toEqual([codeSecret("123456789", "pin"), tokenSecret]);
  });

  it("drops a record moved under another name or damaged", async () => {
    const idb = new IDBFactory();
    const first = await SecretStore.open(idb);
    await first.set(tokenSecret, "tok-123");
    const db = await openDatabase(idb, "quorvane-secrets", ["key", "secrets"]);
    await inTransaction(db, "secrets", "readwrite", async (s) => {
      const record = await requestResult(s.get(tokenSecret));
      await requestResult(s.put(record, codeSecret("1", "pin")));
      await requestResult(s.put({ iv: new Uint8Array(12), data: new ArrayBuffer(20) }, "code:2:pin"));
    });
    db.close();
    const second = await SecretStore.open(idb);
    expect(second.names()).toEqual([tokenSecret]);
    await second.flushed();
    expect((await SecretStore.open(idb)).names()).toEqual([tokenSecret]);
  });

  it("keeps values in memory only without IndexedDB", async () => {
    const store = await SecretStore.open(undefined);
    expect(store.persistent).toBe(false);
    expect(await store.set(tokenSecret, "t")).toBe(false);
    expect(store.get(tokenSecret)).toBe("t");
  });
});
