// @vitest-environment node
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountClient } from "../account/client";
import { accountKeysFromStoredMaster, openCode, sealContext, type AccountKeys } from "../account/keys";
import vectors from "../account/oracle/vectors.json";
import { CodeVault } from "../account/vault";
import { ServiceError, type Device } from "../service/client";
import type { AddressBookEntry } from "./book";
import { AddressBookSync, PresencePoller, presenceEveryMs, pushDelayMs } from "./sync";

const v = vectors.cases[0];
let keys: AccountKeys;
beforeAll(async () => {
  keys = (await accountKeysFromStoredMaster(v.master))!;
});
beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const entry = (over: Partial<AddressBookEntry> = {}): AddressBookEntry => ({
  id: "dev-1", name: "Office", deviceId: "123 456 789", os: "linux", group: "Work", isOnline: false, isFavorite: false, ...over,
});

/** A service holding one address book, and the sync engine over it. */
function harness(serviceBook: Device[], local: AddressBookEntry[] = []) {
  const service = {
    book: serviceBook,
    uploads: [] as Device[][],
    failPull: null as ServiceError | null,
    getDevices: vi.fn(async () => {
      if (service.failPull) throw service.failPull;
      return service.book;
    }),
    replaceDevices: vi.fn(async (_t: string, devices: Device[]) => {
      service.uploads.push(devices);
      return devices;
    }),
  };
  const state = { list: local, owner: "", pulled: [] as number[][], pushed: [] as number[], signedOut: 0 };
  const sync = new AddressBookSync({
    client: () => service as unknown as AccountClient,
    vault: new CodeVault(),
    list: () => state.list,
    setList: (l) => {
      state.list = l;
      sync.listChanged();
    },
    setOwner: (o) => (state.owner = o),
    onPulled: (n, older) => state.pulled.push([n, older]),
    onPushed: (n) => state.pushed.push(n),
    onSignedOut: () => state.signedOut++,
  });
  const signIn = (k: AccountKeys | null = keys) =>
    sync.update({ token: "tok", email: v.normalEmail, base: "https://a", keys: k, keysReady: true });
  return { service, state, sync, signIn };
}

describe("pull and push", { timeout: 300_000 }, () => {
  it("waits for the keys, pulls, merges, owns the book, then pushes the merged list sealed", async () => {
    const h = harness([{ deviceId: v.deviceId, name: "Svc", pinEnc: v.sealedPin }], [entry({ id: "dev-2", deviceId: "111222333", pin: "local" })]);
    h.sync.update({ token: "tok", email: v.normalEmail, base: "https://a", keys: null, keysReady: false });
    await h.sync.settled();
    expect(h.service.getDevices).not.toHaveBeenCalled();
    h.signIn();
    await vi.advanceTimersByTimeAsync(0);
    await h.sync.settled();
    expect(h.state.owner).toBe(v.normalEmail);
    expect(h.state.pulled).toEqual([[1, 0]]);
    expect(h.state.list.map((e) => [e.deviceId, e.name, e.pin])).toEqual([["111222333", "Office", "local"], ["123 456 789", "Svc", v.code]]);

    await vi.advanceTimersByTimeAsync(pushDelayMs);

    await h.sync.settled();
    expect(h.service.uploads).toHaveLength(1);
    const sent = h.service.uploads[0];
    expect(JSON.stringify(sent)).not.toMatch(new RegExp(`local|${v.code}`));
    expect(await openCode(keys, sealContext("111222333", "pin"), sent[0].pinEnc)).toBe("local");
    expect(h.state.pushed).toEqual([2]);
  });

  it("pushes 800 ms after the last of several changes, and uploads a removed code's empty text once", async () => {
    const h = harness([{ deviceId: v.deviceId, pinEnc: v.sealedPin }]);
    h.signIn();
    await vi.advanceTimersByTimeAsync(pushDelayMs);
    await h.sync.settled();
    h.service.uploads.length = 0;
    const { pin: _drop, ...withoutPin } = h.state.list[0];
    h.state.list = [withoutPin];
    h.sync.listChanged();
    await vi.advanceTimersByTimeAsync(500);
    await h.sync.settled();
    h.state.list = [{ ...withoutPin, name: "Renamed" }];
    h.sync.listChanged();
    await vi.advanceTimersByTimeAsync(pushDelayMs - 1);
    await h.sync.settled();
    expect(h.service.uploads).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await h.sync.settled();
    expect(h.service.uploads).toHaveLength(1);
    expect(h.service.uploads[0][0]).toMatchObject({ name: "Renamed", pinEnc: "" });
    h.sync.listChanged();
    await vi.advanceTimersByTimeAsync(pushDelayMs);
    await h.sync.settled();
    expect(h.service.uploads[1][0]).not.toHaveProperty("pinEnc");
  });

  it('logs a push without keys as "VAULT_LOCKED" and sends nothing', async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const h = harness([{ deviceId: v.deviceId, pinEnc: v.sealedPin }]);
    h.signIn(null);
    await vi.advanceTimersByTimeAsync(pushDelayMs);
    await h.sync.settled();
    expect(h.state.list[0]).not.toHaveProperty("pin");
    expect(h.service.replaceDevices).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith("[CloudSync] push failed:", "Sign in again to sync saved codes");
  });

  it("signs out on 401, and drops a pull whose token changed meanwhile", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const h = harness([]);
    h.service.failPull = new ServiceError("Signed out", 401);
    h.signIn();
    await vi.advanceTimersByTimeAsync(0);
    await h.sync.settled();
    expect(h.state.signedOut).toBe(1);

    const late = harness([{ deviceId: "111222333", name: "Stale" }]);
    late.signIn();
    late.sync.update({ token: null, email: "", base: "https://a", keys: null, keysReady: false });
    await vi.advanceTimersByTimeAsync(pushDelayMs);
    await late.sync.settled();
    expect(late.state.list).toEqual([]);
    expect(late.state.owner).toBe("");
  });

  it("counts older codes while no legacy key is held", async () => {
    const h = harness([{ deviceId: v.deviceId, pinEnc: v.sealedV1 }]);
    h.signIn({ vault: keys.vault, access: keys.access });
    await vi.advanceTimersByTimeAsync(0);
    await h.sync.settled();
    expect(h.state.pulled).toEqual([[1, 1]]);
    h.signIn(keys);
    await vi.advanceTimersByTimeAsync(0);
    await h.sync.settled();
    expect(h.state.pulled[1]).toEqual([1, 0]);
    expect(h.state.list[0].pin).toBe(v.code);
  });
});

describe("presence", { timeout: 300_000 }, () => {
  it("polls at once and every 5 s, replacing the list only when a value changed", async () => {
    let list = [entry(), entry({ id: "dev-2", deviceId: "111222333" })];
    const answers = [["123456789"], ["123456789"], new Error("down")];
    const presence = vi.fn(async () => {
      const a = answers.shift() ?? [];
      if (a instanceof Error) throw a;
      return a;
    });
    const setList = vi.fn((l: AddressBookEntry[]) => (list = l));
    const poller = new PresencePoller({
      client: () => ({ presence }) as unknown as AccountClient,
      list: () => list,
      setList,
      token: () => "tok",
    });
    poller.restart();
    await vi.advanceTimersByTimeAsync(0);
    expect(presence).toHaveBeenCalledWith(["123456789", "111222333"], "tok");
    expect(list.map((e) => e.isOnline)).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(presenceEveryMs);
    expect(setList).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(presenceEveryMs);
    expect(list.map((e) => e.isOnline)).toEqual([false, false]);
    poller.stop();
    await vi.advanceTimersByTimeAsync(presenceEveryMs * 3);
    expect(presence).toHaveBeenCalledTimes(3);
  });

  it("does not poll an empty book", async () => {
    const presence = vi.fn(async () => []);
    new PresencePoller({ client: () => ({ presence }) as unknown as AccountClient, list: () => [], setList: () => {}, token: () => null }).restart();
    await vi.advanceTimersByTimeAsync(presenceEveryMs * 2);
    expect(presence).not.toHaveBeenCalled();
  });
});
