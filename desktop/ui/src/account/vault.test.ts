// @vitest-environment node
import { beforeAll, describe, expect, it } from "vitest";
import { accountKeysFromStoredMaster, sealCode, sealContext, type AccountKeys } from "./keys";
import vectors from "./oracle/vectors.json";
import { CodeVault, VaultLockedError } from "./vault";

const v = vectors.cases[0];
let keys: AccountKeys; // with legacy, as after typing the password
let loaded: AccountKeys; // as read back from the keys database
let otherKeys: AccountKeys;

beforeAll(async () => {
  keys = (await accountKeysFromStoredMaster(v.master))!;
  loaded = { vault: keys.vault, access: keys.access };
  otherKeys = (await accountKeysFromStoredMaster(vectors.cases[2].master))!;
});

describe("CodeVault.open", { timeout: 300_000 }, () => {
  it("opens sealed codes, takes plain twins, and counts older codes only without legacy", async () => {
    const wrongKey = await sealCode(otherKeys, sealContext("111222333", "pin"), "nope");
    const devices = [
      { deviceId: v.deviceId, name: "A", pinEnc: v.sealedV1, unattendedEnc: v.sealedUnattended },
      { deviceId: "111 222 333", pin: "plainpin", unattendedEnc: wrongKey },
      { deviceId: "444555666", unattendedPassword: "plain-up", pinEnc: "" },
    ];
    const vault = new CodeVault();
    const opened = await vault.open(devices, loaded);
    expect(opened.olderCodes).toBe(1);
    expect(opened.devices[0]).toEqual({ deviceId: v.deviceId, name: "A", unattendedPassword: v.code });
    expect(opened.devices[1]).toEqual({ deviceId: "111 222 333", pin: "plainpin" });
    expect(opened.devices[2]).toEqual({ deviceId: "444555666", unattendedPassword: "plain-up" });
    expect(vault.heldFor(v.deviceId)).toEqual({ pin: false, unattended: true });
    expect(vault.heldFor("111222333")).toEqual({ pin: true, unattended: false });

    const withLegacy = await new CodeVault().open(devices, keys);
    expect(withLegacy.olderCodes).toBe(0);
    expect(withLegacy.devices[0].pin).toBe(v.code);
  });

  it("leaves every sealed code closed without keys", async () => {
    const opened = await new CodeVault().open([{ deviceId: v.deviceId, pinEnc: v.sealedPin, pin: "stale" }], null);
    expect(opened).toEqual({ devices: [{ deviceId: v.deviceId }], olderCodes: 0 });
  });
});

describe("CodeVault.seal", { timeout: 300_000 }, () => {
  it('fails with "VAULT_LOCKED" without keys and keeps what it holds', async () => {
    const vault = new CodeVault();
    await vault.open([{ deviceId: v.deviceId, pinEnc: v.sealedPin }], loaded);
    const failure = await vault.seal([{ deviceId: v.deviceId }], null).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(VaultLockedError);
    expect(failure).toMatchObject({ code: "VAULT_LOCKED", message: "Sign in again to sync saved codes" });
    expect(vault.heldFor(v.deviceId)).toEqual({ pin: true, unattended: false });
  });

  it("seals present codes, sends the empty text once for a removed one, and leaves the rest out", async () => {
    const vault = new CodeVault();
    await vault.open([{ deviceId: v.deviceId, pinEnc: v.sealedPin }], loaded);
    const local = [{ deviceId: "123 456 789", name: "A", os: "linux", unattendedPassword: "up!" }];

    const first = await vault.seal(local, loaded);
    expect(first.devices).toHaveLength(1);
    const sent = first.devices[0];
    expect(sent).toMatchObject({ deviceId: v.deviceId, name: "A", os: "linux", isFavorite: false, pinEnc: "" });
    expect(String(sent.unattendedEnc)).toMatch(/^v2:/);
    expect(sent).not.toHaveProperty("pin");
    expect(sent).not.toHaveProperty("unattendedPassword");
    expect(JSON.stringify(first.devices)).not.toContain("up!");
    // Not committed (the upload failed): the next seal sends the removal again.
    expect((await vault.seal(local, loaded)).devices[0].pinEnc).toBe("");
    first.commit();
    const second = await vault.seal(local, loaded);
    expect(second.devices[0]).not.toHaveProperty("pinEnc");
    expect(vault.heldFor(v.deviceId)).toEqual({ pin: false, unattended: true });
  });

  it("commit drops devices that left the list", async () => {
    const vault = new CodeVault();
    await vault.open([{ deviceId: v.deviceId, pinEnc: v.sealedPin }, { deviceId: "999888777", pin: "x" }], loaded);
    (await vault.seal([{ deviceId: "999888777", pin: "x" }], loaded)).commit();
    expect(vault.heldFor(v.deviceId)).toBeUndefined();
    expect(vault.heldFor("999888777")).toEqual({ pin: true, unattended: false });
    vault.reset();
    expect(vault.heldFor("999888777")).toBeUndefined();
  });

  it("seals under new keys codes that the old ones sealed, after a reset of the password", async () => {
    const vault = new CodeVault();
    const pulled = await vault.open([{ deviceId: v.deviceId, pinEnc: v.sealedPin }], otherKeys);
    expect(pulled.devices[0]).not.toHaveProperty("pin");
    const upload = await vault.seal([{ deviceId: v.deviceId, pin: "kept-here" }], otherKeys);
    const reopened = await new CodeVault().open(upload.devices, otherKeys);
    expect(reopened.devices[0].pin).toBe("kept-here");
  });
});
