// Protected storage of the interface's secrets (the account token, saved codes): IndexedDB
// "quorvane-secrets", each value AES-GCM sealed under a non-extractable key made once in the same
// database, with the record's name as additional data. Read whole at start, then written through
// on every change; only in memory where IndexedDB is missing or fails.
import { utf8 } from "./bytes";
import { inTransaction, openDatabase, platformIdb, requestResult, type IdbFactory } from "./idb";

const dbName = "quorvane-secrets";
const keyStore = "key";
const recordStore = "secrets";
const sealingKeyName = "sealing";

export const tokenSecret = "token";
export const codeSecret = (digits: string, field: "pin" | "unattended") => `code:${digits}:${field}`;

interface SealedRecord {
  iv: Uint8Array;
  data: ArrayBuffer;
}

export class SecretStore {
  private writes: Promise<void> = Promise.resolve();

  private constructor(
    private readonly values: Map<string, string>,
    private readonly db: IDBDatabase | null,
    private readonly key: CryptoKey | null,
  ) {}

  /** A store that keeps nothing beyond this run. */
  static inMemory(): SecretStore {
    return new SecretStore(new Map(), null, null);
  }

  /** Reads every record; records that do not open are dropped. */
  static async open(factory: IdbFactory | undefined = platformIdb()): Promise<SecretStore> {
    if (!factory) return SecretStore.inMemory();
    try {
      const db = await openDatabase(factory, dbName, [keyStore, recordStore]);
      const key = await sealingKey(db);
      const values = new Map<string, string>();
      const stale: string[] = [];
      const entries = await inTransaction(db, recordStore, "readonly", async (s) => {
        const [names, records] = await Promise.all([requestResult(s.getAllKeys()), requestResult(s.getAll())]);
        return names.map((n, i) => [String(n), records[i] as SealedRecord] as const);
      });
      for (const [name, record] of entries) {
        const value = await unseal(key, name, record);
        if (value === null) stale.push(name);
        else values.set(name, value);
      }
      const store = new SecretStore(values, db, key);
      for (const name of stale) store.delete(name);
      return store;
    } catch (error) {
      console.error("secret store unavailable:", error instanceof Error ? error.name : "error");
      return SecretStore.inMemory();
    }
  }

  get persistent(): boolean {
    return this.db !== null;
  }

  get(name: string): string | undefined {
    return this.values.get(name);
  }

  names(): string[] {
    return [...this.values.keys()];
  }

  /** Keeps the value now; the returned promise settles once it is written (false: memory only). */
  set(name: string, value: string): Promise<boolean> {
    if (this.values.get(name) === value) return this.flushed();
    this.values.set(name, value);
    return this.write(async (db, key) => {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const data = await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData: utf8(name) }, key, utf8(value));
      await inTransaction(db, recordStore, "readwrite", (s) => requestResult(s.put({ iv, data }, name)));
    });
  }

  delete(name: string): Promise<boolean> {
    this.values.delete(name);
    return this.write((db) => inTransaction(db, recordStore, "readwrite", (s) => requestResult(s.delete(name))).then(() => {}));
  }

  /** Settles once every write asked for so far has been tried. */
  flushed(): Promise<boolean> {
    return this.writes.then(() => this.persistent);
  }

  private write(work: (db: IDBDatabase, key: CryptoKey) => Promise<void>): Promise<boolean> {
    const { db, key } = this;
    if (!db || !key) return Promise.resolve(false);
    const done = this.writes.then(() => work(db, key)).then(
      () => true,
      (error: unknown) => {
        console.error("secret store write failed:", error instanceof Error ? error.name : "error");
        return false;
      },
    );
    this.writes = done.then(() => {});
    return done;
  }
}

async function sealingKey(db: IDBDatabase): Promise<CryptoKey> {
  const found: unknown = await inTransaction(db, keyStore, "readonly", (s) => requestResult(s.get(sealingKeyName)));
  if (found && typeof found === "object" && "algorithm" in found) return found as CryptoKey;
  const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  // Two starts at once: the first key written wins, and both use it.
  return inTransaction(db, keyStore, "readwrite", async (s) => {
    const again: unknown = await requestResult(s.get(sealingKeyName));
    if (again && typeof again === "object" && "algorithm" in again) return again as CryptoKey;
    await requestResult(s.put(key, sealingKeyName));
    return key;
  });
}

async function unseal(key: CryptoKey, name: string, record: SealedRecord | undefined): Promise<string | null> {
  try {
    if (!record || !(record.iv instanceof Uint8Array)) return null;
    const plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: record.iv as Uint8Array<ArrayBuffer>, additionalData: utf8(name) },
      key,
      record.data,
    );
    return new TextDecoder().decode(plain);
  } catch {
    return null;
  }
}
