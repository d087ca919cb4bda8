import { describe, expect, it } from "vitest";
import { refuse, scriptedNative, type Handler } from "../testing/scriptedNative";
import { FirstAidFlow, type FirstAidService, type FirstAidState } from "./firstAid";

const armed = { device_id: "123456789", device_key: "k".repeat(32), secret: "s".repeat(24), hostname: "pc" };
const fail = (code: string | undefined, message = "") => Object.assign(new Error(message), { code });
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function setup(opts: { info?: FirstAidService["helpInfo"]; ready?: FirstAidService["helpReady"]; arm?: Handler } = {}) {
  const s = scriptedNative({ help_arm: opts.arm ?? (() => armed), help_disarm: () => null });
  const readyCalls: unknown[] = [];
  const service: FirstAidService = {
    helpInfo: opts.info ?? (async () => ({ state: "waiting", helperName: "Grace" })),
    helpReady: async (body) => {
      readyCalls.push(body);
      return opts.ready ? opts.ready(body) : null;
    },
  };
  const states: FirstAidState[] = [];
  const flow = new FirstAidFlow(s.native, service, (_k, fallback) => fallback, (st) => states.push(st));
  return { s, flow, states, readyCalls };
}

describe("first-aid answer screen", () => {
  it("from a pasted link to connected, reporting ready with the armed secret", async () => {
    const { s, flow, readyCalls } = setup();
    flow.start("");
    flow.typed("quorvane://help/abc");
    flow.submitLink();
    expect(flow.current).toMatchObject({ step: "paste", error: "That does not look like a first-aid link." });
    flow.typed("quorvane://help/abcdefgh");
    expect(flow.current.error).toBe("");
    flow.submitLink();
    expect(flow.current.step).toBe("loading");
    await flush();
    expect(flow.current).toMatchObject({ step: "ask", info: { helperName: "Grace" } });
    await flow.allow();
    expect(flow.current).toMatchObject({ step: "waiting", armed: true });
    expect(readyCalls).toEqual([
      { token: "abcdefgh", deviceId: armed.device_id, deviceKey: armed.device_key, pin: armed.secret, hostname: "pc", control: true },
    ]);
    flow.connectedSessions(0);
    expect(flow.current.step).toBe("waiting");
    flow.connectedSessions(1);
    expect(flow.current.step).toBe("connected");
    flow.close();
    expect(s.names()).toEqual(["help_arm", "help_disarm"]);
  });

  it.each([
    ["a state other than waiting", async () => ({ state: "ready" })],
    ["a failed query", async () => Promise.reject(new Error("404"))],
  ])("%s shows the expired text without arming", async (_, info) => {
    const { s, flow } = setup({ info });
    flow.start("abcdefgh1234");
    await flush();
    expect(flow.current.step).toBe("invalid");
    await flow.allow();
    expect(s.calls).toEqual([]);
  });

  it.each<[string, Partial<Parameters<typeof setup>[0]>, Partial<FirstAidState>]>([
    ["HELP_EXPIRED", { ready: async () => Promise.reject(fail("HELP_EXPIRED", "expired")) }, { step: "invalid" }],
    ["HELP_IN_USE", { ready: async () => Promise.reject(fail("HELP_IN_USE", "busy")) },
      { step: "ask", error: "This link was already answered somewhere else." }],
    ["another code with a message", { ready: async () => Promise.reject(fail("X", "Server says no")) },
      { step: "ask", error: "Server says no" }],
    ["no message", { ready: async () => Promise.reject(fail(undefined)) },
      { step: "ask", error: "Could not answer the link. Check your connection and try again." }],
    ["help_arm refused", { arm: refuse("This computer is not online yet; try again in a moment") },
      { step: "ask", error: "This computer is not online yet; try again in a moment" }],
  ])("a failure with %s disarms", async (_, opts, expected) => {
    const { s, flow } = setup(opts);
    flow.start("abcdefgh1234");
    await flush();
    await flow.allow();
    expect(flow.current).toMatchObject({ ...expected, armed: false });
    expect(s.names()).toEqual(["help_arm", "help_disarm"]);
  });

  it("outside the program Allow ends in ask with an error", async () => {
    const { flow } = setup({ arm: refuse("Not available outside the Quorvane program") });
    flow.start("abcdefgh1234");
    await flush();
    await flow.allow();
    expect(flow.current).toMatchObject({ step: "ask", error: "Not available outside the Quorvane program" });
  });

  it("closing while waiting disarms; closing unarmed does not", async () => {
    const waiting = setup();
    waiting.flow.start("abcdefgh1234");
    await flush();
    await waiting.flow.allow();
    waiting.flow.close();
    expect(waiting.s.names()).toEqual(["help_arm", "help_disarm"]);
    const idle = setup();
    idle.flow.start("abcdefgh1234");
    await flush();
    idle.flow.close();
    expect(idle.s.names()).toEqual([]);
  });
});
