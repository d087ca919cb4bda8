// The keys database: this computer's copy of the signed-in account's vault and access keys, kept
// as non-extractable CryptoKeys. Every failure reads as an empty database.
import { inTransaction, openDatabase, platformIdb, requestResult, type IdbFactory } from "./idb";
import { normaliseEmail, type AccountKeys } from "./keys";

const dbName = "quorvane-keys";
const storeName = "account";
const recordKey = "current";

let factory: () => IdbFactory | undefined = platformIdb;

/** Tests hand their own IndexedDB (or none). */
export function useKeysDatabase(f: () => IdbFactory | undefined): void {
  factory = f;
}

async function withStore<T>(mode: IDBTransactionMode, work: (s: IDBObjectStore) => Promise<T> | T): Promise<T> {
  const f = factory();
  if (!f) throw new Error("IndexedDB is not available");
  const db = await openDatabase(f, dbName, [storeName]);
  try {
    return await inTransaction(db, storeName, mode, work);
  } finally {
    db.close();
  }
}

const isKey = (v: unknown): v is CryptoKey =>
  typeof v === "object" && v !== null && typeof (v as CryptoKey).algorithm === "object" && "usages" in v;

export async function saveAccountKeys(email: string, keys: AccountKeys): Promise<boolean> {
  try {
    await withStore("readwrite", (s) =>
      requestResult(s.put({ email: normaliseEmail(email), vault: keys.vault, access: keys.access }, recordKey)),
    );
    return true;
  } catch {
    return false;
  }
}

/** The vault and access keys, or null when missing, incomplete or another account's. */
export async function loadAccountKeys(email: string): Promise<AccountKeys | null> {
  try {
    const record: unknown = await withStore("readonly", (s) => requestResult(s.get(recordKey)));
    if (typeof record !== "object" || record === null) return null;
    const r = record as Record<string, unknown>;
    if (r.email !== normaliseEmail(email) || !isKey(r.vault) || !isKey(r.access)) return null;
    // Older versions kept the master key here too; it goes.
    if ("legacy" in r) {
      await withStore("readwrite", (s) =>
        requestResult(s.put({ email: r.email, vault: r.vault, access: r.access }, recordKey)),
      ).catch(() => {});
    }
    return { vault: r.vault, access: r.access };
  } catch {
    return null;
  }
}

export async function clearAccountKeys(): Promise<boolean> {
  try {
    await withStore("readwrite", (s) => requestResult(s.delete(recordKey)));
    return true;
  } catch {
    return false;
  }
}
