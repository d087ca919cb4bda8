// @vitest-environment node
// The derivations against vectors computed by OpenSSL's scrypt and python3-cryptography
// (oracle/keys_oracle.py, which a ctest entry runs and compares with the checked-in file).
import { describe, expect, it } from "vitest";
import {
  accountAccessSecret,
  accountKeysFromStoredMaster,
  deriveAccountKeys,
  deriveAuthKey,
  openCode,
  sealCode,
  sealContext,
  unlockOlderCodes,
  type AccountKeys,
} from "./keys";
import vectors from "./oracle/vectors.json";

const fixedIv = (hex: string) => (bytes: Uint8Array<ArrayBuffer>) => {
  bytes.set(hex.match(/../g)!.map((h) => parseInt(h, 16)));
  return bytes;
};

const cases = vectors.cases;
const derived = new Map<number, Promise<{ keys: AccountKeys; authKey: string }>>();
const derive = (i: number) => {
  if (!derived.has(i)) derived.set(i, deriveAccountKeys(cases[i].email, cases[i].password));
  return derived.get(i)!;
};

describe("account keys against the oracle", { timeout: 300_000 }, () => {
  it.each(cases.map((c, i) => [i, c.email, c.password] as const))(
    "case %i (%j, %j): auth key, access secret, seals and the unlock probe",
    async (i) => {
      const c = cases[i];
      const { keys, authKey } = await derive(i);
      expect(authKey).toBe(c.authKey);
      expect(authKey).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(await accountAccessSecret(keys, c.deviceId)).toBe(c.accessSecret);
      expect(await sealCode(keys, sealContext(c.deviceId, "pin"), c.code, fixedIv(c.iv))).toBe(c.sealedPin);
      expect(await sealCode(keys, sealContext(c.deviceId, "unattended"), c.code, fixedIv(c.iv))).toBe(c.sealedUnattended);
      const unlock = vectors.labels.unlock;
      expect(await sealCode(keys, unlock, unlock, fixedIv(c.iv))).toBe(c.unlockSeal);
      expect(await openCode(keys, sealContext(c.deviceId, "pin"), c.sealedV1)).toBe(c.code);
    },
  );

  it("normalises the e-mail but takes the password as typed", () => {
    expect(cases[1].authKey).toBe(cases[0].authKey);
    expect(cases[2].authKey).not.toBe(cases[0].authKey);
  });

  it("derives the auth key alone, and keys from a stored master", async () => {
    expect(await deriveAuthKey(cases[3].email, cases[3].password)).toBe(cases[3].authKey);
    const migrated = await accountKeysFromStoredMaster(cases[3].master);
    expect(migrated).not.toBeNull();
    expect(await accountAccessSecret(migrated!, cases[3].deviceId)).toBe(cases[3].accessSecret);
    expect(await openCode(migrated!, sealContext(cases[3].deviceId, "pin"), cases[3].sealedV1)).toBe(cases[3].code);
    for (const bad of ["", "not base64!", btoa("short")]) expect(await accountKeysFromStoredMaster(bad)).toBeNull();
  });
});

describe("sealed codes", { timeout: 300_000 }, () => {
  it("bind the device and field, differ each time, and open to nothing when damaged", async () => {
    const { keys } = await derive(0);
    const context = sealContext("123456789", "pin");
    const a = await sealCode(keys, context, "k7m3pq");
    const b = await sealCode(keys, context, "k7m3pq");
    expect(a).not.toBe(b);
    expect(await openCode(keys, context, a)).toBe("k7m3pq");
    const flipped = a.slice(0, 10) + (a[10] === "A" ? "B" : "A") + a.slice(11);
    const other = (await derive(2)).keys;
    const nothing: Array<[string, string, unknown, AccountKeys]> = [
      ["another device", sealContext("987654321", "pin"), a, keys],
      ["the other field", sealContext("123456789", "unattended"), a, keys],
      ["another key", context, a, other],
      ["a tampered text", context, flipped, keys],
      ["no prefix", context, a.slice(3), keys],
      ["an unknown version", context, "v3:" + a.slice(3), keys],
      ["bad Base64", context, "v2:@@@@", keys],
      ["too short", context, "v2:AAAA", keys],
      ["not a text", context, 42, keys],
    ];
    for (const [what, ctx, text, k] of nothing) expect(await openCode(k, ctx, text), what).toBeNull();
  });

  it('open "v1:" only with the legacy key', async () => {
    const { keys } = await derive(0);
    const withoutLegacy = { vault: keys.vault, access: keys.access };
    expect(await openCode(withoutLegacy, sealContext(cases[0].deviceId, "pin"), cases[0].sealedV1)).toBeNull();
    expect(await openCode(keys, sealContext(cases[0].deviceId, "pin"), cases[0].sealedV1)).toBe(cases[0].code);
  });
});

describe("unlockOlderCodes", { timeout: 300_000 }, () => {
  it("joins the held keys with the legacy key of this account's password only", async () => {
    const { keys } = await derive(0);
    const held = { vault: keys.vault, access: keys.access };
    expect(await unlockOlderCodes(cases[0].email, cases[2].password, held)).toBeNull();
    const joined = await unlockOlderCodes(cases[1].email, cases[1].password, held);
    expect(joined?.vault).toBe(held.vault);
    expect(await openCode(joined!, sealContext(cases[0].deviceId, "pin"), cases[0].sealedV1)).toBe(cases[0].code);
  });
});
