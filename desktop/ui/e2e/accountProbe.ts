// Loaded into Chromium by the account store tests: the keys database and the secret store over
// the browser's own IndexedDB and CryptoKeys.
import { deriveAccountKeys, openCode, sealCode } from "../src/account/keys";
import { clearAccountKeys, loadAccountKeys, saveAccountKeys } from "../src/account/keysDb";
import { SecretStore } from "../src/account/secretStore";
import { scrypt } from "@noble/hashes/scrypt.js";

const probe = {
  async saveKeys(email: string, password: string) {
    const { keys } = await deriveAccountKeys(email, password);
    const saved = await saveAccountKeys(email, keys);
    return { saved, sealed: await sealCode(keys, "123456789:pin", "k7m3pq") };
  },
  async openWithStored(email: string, sealed: string) {
    const keys = await loadAccountKeys(email);
    if (!keys) return { found: false };
    return {
      found: true,
      extractable: keys.vault.extractable || keys.access.extractable,
      legacy: keys.legacy !== undefined,
      code: await openCode(keys, "123456789:pin", sealed),
    };
  },
  clearKeys: () => clearAccountKeys(),
  /** Milliseconds of one derivation of every account key. */
  async timeDerive(email: string, password: string) {
    const start = performance.now();
    await deriveAccountKeys(email, password);
    return performance.now() - start;
  },
  /**
   * The longest gap between animation frames while `work` runs, and its duration: a sign-in's
   * derivation (async, yielding) or one synchronous scrypt call of the same cost.
   */
  async frameGap(kind: "derive" | "sync") {
    let last = performance.now();
    let longest = 0;
    let running = true;
    const frame = (t: number) => {
      longest = Math.max(longest, t - last);
      last = t;
      if (running) requestAnimationFrame(frame);
    };
    await new Promise((r) => requestAnimationFrame(r));
    last = performance.now();
    requestAnimationFrame(frame);
    if (kind === "derive") await deriveAccountKeys("bench@example.test", "bench password");
    else {
      await new Promise((r) => setTimeout(r, 0));
      scrypt(new TextEncoder().encode("bench password"), new TextEncoder().encode("quorvane-vault:bench@example.test"), { N: 1 << 15, r: 8, p: 1, dkLen: 32 });
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    running = false;
    return longest;
  },
  async setSecrets(values: Record<string, string>) {
    const store = await SecretStore.open();
    for (const [k, v] of Object.entries(values)) void store.set(k, v);
    return store.flushed();
  },
  async readSecrets() {
    const store = await SecretStore.open();
    return Object.fromEntries(store.names().map((n) => [n, store.get(n)]));
  },
  /** Every value the two databases hold, as structured clones see them. */
  async rawDatabases() {
    const dump = (name: string) =>
      new Promise<Record<string, unknown[]>>((resolve, reject) => {
        const req = indexedDB.open(name);
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const db = req.result;
          const out: Record<string, unknown[]> = {};
          const stores = [...db.objectStoreNames];
          if (stores.length === 0) return resolve(out);
          const tx = db.transaction(stores, "readonly");
          for (const s of stores) {
            const r = tx.objectStore(s).getAll();
            r.onsuccess = () => (out[s] = r.result.map((v) => (v instanceof CryptoKey ? { cryptoKey: v.extractable } : v)));
          }
          tx.oncomplete = () => resolve(out);
        };
      });
    return { keys: await dump("quorvane-keys"), secrets: await dump("quorvane-secrets") };
  },
};

(window as unknown as { probe: typeof probe }).probe = probe;
document.title = "probe ready";
