// @vitest-environment node
// Presence through the stand-in in front of the real signaling server: a host that registers
// through it turns its entry online, with account access when it offered it, and offline when its
// connection ends. Runs in a network namespace of its own (the server listens on port 3000).
import { spawn, type ChildProcess } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import WebSocket from "ws";
import { startWebService } from "../../../../tests/e2e/web-service/server.mjs";
import { createAccountClient } from "../account/client";
import { ManualTimers } from "../account/testTimers";
import type { AddressBookEntry } from "./book";
import { PresencePoller, presenceEveryMs } from "./sync";

const signalBin = process.env.QUORVANE_SIGNAL_BIN;
let server: ChildProcess | undefined;
let service: Awaited<ReturnType<typeof startWebService>>;

beforeAll(async () => {
  if (!signalBin) return;
  server = spawn(signalBin, [], { stdio: ["ignore", "pipe", "inherit"] });
  // The server prints its line once it is about to listen; then its health check answers.
  await new Promise<void>((resolve, reject) => {
    server!.once("exit", (code) => reject(new Error(`signaling server exited with ${code}`)));
    server!.stdout!.once("data", () => resolve());
  });
  await vi.waitFor(async () => expect((await fetch("http://127.0.0.1:3000/health")).ok).toBe(true), { timeout: 120_000, interval: 50 });
  service = await startWebService({ signalTarget: "127.0.0.1:3000" });
}, 60_000);

afterAll(async () => {
  await service?.close();
  server?.kill();
});

/** A host registering through the stand-in, as the program does. */
async function registerHost(deviceId: string, accountAccess: boolean): Promise<WebSocket> {
  const ws = new WebSocket(`ws://127.0.0.1:${service.port}/ws`);
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const registered = new Promise<void>((resolve) =>
    ws.on("message", (data) => {
      const m = JSON.parse(String(data));
      if (m.type === "HostRegistered") resolve();
    }),
  );
  ws.send(JSON.stringify({
    type: "RegisterHost",
    payload: { device_id: deviceId, pin: "abc234", unattended_password: null, device_key: null, hostname: "desk", platform: "linux", ...(accountAccess ? { account_access: true } : {}) },
  }));
  await registered;
  return ws;
}

describe.skipIf(!signalBin)("presence through the stand-in", { timeout: 600_000 }, () => {
  it("follows a host's registration and its end", async () => {
    const client = createAccountClient({ base: () => service.url });
    await client.service.register("pres@example.test", "key", "P");
    const user = await client.service.verify("pres@example.test", service.hooks.mailedCode("pres@example.test")!, "key");

    let list: AddressBookEntry[] = [
      { id: "dev-1", name: "Desk", deviceId: "246 813 579", os: "linux", group: "Work", isOnline: false, isFavorite: false },
      { id: "dev-2", name: "Other", deviceId: "135 792 468", os: "linux", group: "Work", isOnline: false, isFavorite: false },
    ];
    const timers = new ManualTimers();
    const poller = new PresencePoller({ client: () => client, list: () => list, setList: (l) => (list = l), token: () => user.token, timers });
    const poll = async () => {
      expect(timers.fire(presenceEveryMs)).toBe(true);
      await vi.waitFor(() => expect(timers.has(presenceEveryMs)).toBe(true), { timeout: 120_000, interval: 20 });
    };
    poller.restart();
    await vi.waitFor(() => expect(timers.has(presenceEveryMs)).toBe(true), { timeout: 120_000, interval: 20 });
    expect(list.map((e) => e.isOnline)).toEqual([false, false]);

    const host = await registerHost("246813579", true);
    const plain = await registerHost("135792468", false);
    await poll();
    expect(list.map((e) => e.isOnline)).toEqual([true, true]);
    expect(await client.presenceDetails(["246813579", "135792468"], user.token)).toEqual({ online: ["246813579", "135792468"], accountAccess: ["246813579"] });
    expect((await client.presenceDetails(["246813579"], null)).accountAccess).toEqual([]);

    host.close();
    await vi.waitFor(async () => expect(await client.presence(["246813579"], user.token)).toEqual([]), { timeout: 120_000, interval: 20 });
    await poll();
    expect(list.map((e) => e.isOnline)).toEqual([false, true]);
    plain.close();
    poller.stop();
  });
});
