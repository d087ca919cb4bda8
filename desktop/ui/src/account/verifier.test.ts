// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scriptedNative } from "../testing/scriptedNative";
import { ServiceError } from "../service/client";
import { AccountAccessRunner, decideAccountAccess, accountAccessSwitchOn } from "./access";
import { accountKeysFromStoredMaster } from "./keys";
import vectors from "./oracle/vectors.json";
import { SessionVerifier, type CheckResult } from "./sessionVerifier";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function verifier(results: Array<CheckResult | Error>) {
  const check = vi.fn(async () => {
    const r = results.shift() ?? "ok";
    if (r instanceof Error) throw r;
    return r;
  });
  const onVerified = vi.fn();
  const onRevoked = vi.fn();
  return { v: new SessionVerifier({ check, onVerified, onRevoked }), check, onVerified, onRevoked };
}

describe("SessionVerifier", { timeout: 300_000 }, () => {
  it("checks at once, then every 10 minutes, and retries after 45 s when offline", async () => {
    const t = verifier(["ok", "offline", new TypeError("fetch failed"), "ok"]);
    t.v.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.check).toHaveBeenCalledTimes(1);
    expect(t.onVerified).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(599_999);
    expect(t.check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.check).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(t.check).toHaveBeenCalledTimes(3);
    expect(t.v.verified).toBe(true);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(t.check).toHaveBeenCalledTimes(4);
    expect(t.onVerified).toHaveBeenCalledTimes(1);
    expect(t.onRevoked).not.toHaveBeenCalled();
  });

  it.each([401, 403, 404])("a check failing with %i revokes and stops", async (status) => {
    const t = verifier([new ServiceError("gone", status)]);
    t.v.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.onRevoked).toHaveBeenCalledTimes(1);
    expect(t.v.verified).toBe(false);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(t.check).toHaveBeenCalledTimes(1);
  });

  it("stop drops a check in flight; markVerified waits a full interval", async () => {
    const t = verifier(["revoked"]);
    t.v.start();
    t.v.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.onRevoked).not.toHaveBeenCalled();
    t.v.markVerified();
    expect(t.onVerified).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(599_999);
    expect(t.check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.check).toHaveBeenCalledTimes(2);
  });
});

describe("account access decision", { timeout: 300_000 }, () => {
  it.each([
    [false, true, true, true, "clear"],
    [true, false, true, true, "clear"],
    [true, true, true, true, "derive"],
    [true, true, true, false, "resume"],
    [true, true, false, true, "wait"],
    [true, true, false, false, "wait"],
  ] as const)("signed in %s, switch %s, verified %s, keys %s: %s", (signedIn, on, verified, keys, want) => {
    const k = keys ? ({} as never) : null;
    expect(decideAccountAccess({ signedInWithToken: signedIn, switchOn: on, verified, keys: k })).toBe(want);
  });

  it('reads the switch as on unless it is "off"', () => {
    expect([null, "on", "", "off", "OFF"].map(accountAccessSwitchOn)).toEqual([true, true, true, false, true]);
  });

  it("sends this computer's secret, never derives with the switch off, and drops a stale secret", async () => {
    vi.useRealTimers();
    const s = scriptedNative({ set_account_access: () => null, resume_account_access: () => true });
    const keys = (await accountKeysFromStoredMaster(vectors.cases[0].master))!;
    const runner = new AccountAccessRunner(s.native);
    const device = vectors.cases[0].deviceId;
    const on = { signedInWithToken: true, switchOn: true, verified: true, keys };

    await runner.apply(device, on);
    expect(s.calls).toEqual([{ name: "set_account_access", args: { secret: vectors.cases[0].accessSecret } }]);

    s.calls.length = 0;
    const stale = runner.apply(device, on);
    await runner.apply(device, { ...on, switchOn: false });
    await stale;
    expect(s.calls).toEqual([{ name: "set_account_access", args: { secret: null } }]);

    s.calls.length = 0;
    await runner.apply(device, { ...on, keys: null });
    await runner.apply(null, on);
    expect(s.names()).toEqual(["resume_account_access"]);
  });
});
