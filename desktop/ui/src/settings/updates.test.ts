import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdateInfo } from "../native";
import { refuse, scriptedNative, type Handler } from "../testing/scriptedNative";
import { checkUpdateEvent, ManualCheck, manualCheckLabel, Updater, type InstallState, type ManualState } from "./updates";
import { lookup } from "../i18n/catalogue";

const offer = (version = "0.1.37"): UpdateInfo => ({ available: true, currentVersion: "0.1.36", version, body: "notes" });

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

function setup(handlers: Record<string, Handler> = {}, opts: { silent?: boolean } = {}) {
  const s = scriptedNative({
    "plugin:updater|check": () => offer(),
    "plugin:updater|download_and_install": () => null,
    "plugin:process|restart": () => null,
    ...handlers,
  });
  const target = new EventTarget();
  const offers: Array<UpdateInfo | null> = [];
  const states: InstallState[] = [];
  const logs: string[] = [];
  let idle = true;
  const updater = new Updater({
    native: s.native,
    isIdle: () => idle,
    silentOn: () => opts.silent ?? false,
    onOffer: (o) => offers.push(o),
    onState: (st) => states.push(st),
    logUpdaterEvent: (failed, message) => logs.push(`${failed} ${message}`),
    target,
  });
  const count = (name: string) => s.names().filter((n) => n === name).length;
  return { s, target, updater, offers, states, logs, count, setIdle: (v: boolean) => (idle = v) };
}

describe("automatic update checks", () => {
  it("checks 2.5 s after start, every 30 minutes and on the window event", async () => {
    const { updater, target, count } = setup();
    updater.start();
    await vi.advanceTimersByTimeAsync(2_499);
    expect(count("plugin:updater|check")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(count("plugin:updater|check")).toBe(1);
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(count("plugin:updater|check")).toBe(2);
    target.dispatchEvent(new Event(checkUpdateEvent));
    await vi.advanceTimersByTimeAsync(0);
    expect(count("plugin:updater|check")).toBe(3);
    updater.dispose();
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(count("plugin:updater|check")).toBe(3);
  });

  it("an answer without an update clears the offer; a failure is logged and changes nothing", async () => {
    let answer: Handler = () => offer();
    const { updater, offers, logs } = setup({ "plugin:updater|check": (a) => answer(a) });
    await updater.check();
    answer = () => ({ available: false, currentVersion: "0.1.36", version: "0.1.36" });
    await updater.check();
    answer = refuse("offline");
    await updater.check();
    expect(offers.map((o) => o?.version ?? null)).toEqual(["0.1.37", null]);
    expect(logs).toEqual(["true check failed: offline"]);
  });

  it("becoming idle asks for a check at most once in 5 minutes, also right at start", async () => {
    const { updater, target } = setup();
    const seen = vi.fn();
    target.addEventListener(checkUpdateEvent, seen);
    updater.idleChanged(true);
    updater.idleChanged(true);
    updater.idleChanged(false);
    await vi.advanceTimersByTimeAsync(299_999);
    updater.idleChanged(true);
    expect(seen).toHaveBeenCalledTimes(1);
    updater.idleChanged(false);
    await vi.advanceTimersByTimeAsync(1);
    updater.idleChanged(true);
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe("installing", () => {
  it("a press installs and restarts; a failure says so and can be pressed again", async () => {
    let install: Handler = refuse("bad signature");
    const { updater, states, logs, s } = setup({ "plugin:updater|download_and_install": (a) => install(a) });
    await updater.check();
    await updater.press();
    expect(states).toEqual(["installing", "failed"]);
    expect(logs).toEqual(["true install of 0.1.37 failed: bad signature"]);
    install = () => null;
    await updater.press();
    expect(s.names().slice(-2)).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  it("silent: 8 s after the offer, then every minute, only while idle", async () => {
    const { updater, count, setIdle } = setup({}, { silent: true });
    setIdle(false);
    await updater.check();
    await vi.advanceTimersByTimeAsync(8_000 + 60_000);
    expect(count("plugin:updater|download_and_install")).toBe(0);
    setIdle(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count("plugin:updater|download_and_install")).toBe(1);
  });

  it("a failed silent install waits 30 minutes, while a press tries at once", async () => {
    const { updater, count, logs, states } = setup(
      { "plugin:updater|download_and_install": refuse("disk full") },
      { silent: true },
    );
    await updater.check();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(count("plugin:updater|download_and_install")).toBe(1);
    expect(logs).toEqual(["true silent install of 0.1.37 failed: disk full"]);
    expect(states.at(-1)).toBe("failed");
    await vi.advanceTimersByTimeAsync(1_800_000 - 60_000);
    expect(count("plugin:updater|download_and_install")).toBe(1);
    await updater.press();
    expect(count("plugin:updater|download_and_install")).toBe(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count("plugin:updater|download_and_install")).toBe(3);
  });

  it("the silent timer ends with its offer, and none runs with the switch off", async () => {
    let answer: Handler = () => offer();
    const silent = setup({ "plugin:updater|check": (a) => answer(a) }, { silent: true });
    silent.setIdle(false);
    await silent.updater.check();
    answer = () => null;
    await silent.updater.check();
    silent.setIdle(true);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(silent.count("plugin:updater|download_and_install")).toBe(0);

    const off = setup({}, { silent: false });
    await off.updater.check();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(off.count("plugin:updater|download_and_install")).toBe(0);
  });
});

describe("the manual check", () => {
  const respond = (status: number, body: unknown) =>
    vi.fn(async (_url: string | URL | Request) => new Response(typeof body === "string" ? body : JSON.stringify(body), { status }));

  it.each<[string, ReturnType<typeof respond> | (() => Promise<Response>), ManualState]>([
    ["a newer version", respond(200, { version: "0.1.37" }), "update:0.1.37"],
    ["the same version", respond(200, { version: "0.1.36" }), "latest"],
    ["a version that is not a text", respond(200, { version: 37 }), "latest"],
    ["an HTTP error", respond(503, { version: "9.9.9" }), "failed"],
    ["an HTML error page", respond(200, "<html>oops</html>"), "failed"],
    ["no network", async () => Promise.reject(new TypeError("Failed to fetch")), "failed"],
  ])("%s gives %s, and idle again after 4 s", async (_, fetchFn, result) => {
    const states: ManualState[] = [];
    const target = new EventTarget();
    const asked = vi.fn();
    target.addEventListener(checkUpdateEvent, asked);
    const check = new ManualCheck("http://site.test/downloads/version.json", (st) => states.push(st), target, fetchFn as typeof fetch);
    await check.run();
    expect(states).toEqual(["checking", result]);
    expect(asked).toHaveBeenCalledOnce();
    await vi.advanceTimersByTimeAsync(3_999);
    expect(states).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(states.at(-1)).toBe("idle");
  });

  it("asks without caching, with the time in t", async () => {
    const fetchFn = respond(200, { version: "0.1.36" });
    await new ManualCheck("http://site.test/downloads/version.json", () => {}, new EventTarget(), fetchFn as unknown as typeof fetch).run();
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(new URL(url).searchParams.get("t")).toBe(String(Date.now()));
    expect(init.cache).toBe("no-store");
  });

  it.each<[ManualState, string]>([
    ["idle", "Check for Updates"],
    ["checking", "Checking..."],
    ["latest", "✓ Up to date"],
    ["failed", "Check failed"],
    ["update:0.1.37", "Update available: v0.1.37"],
  ])("label of %s", (state, label) => {
    expect(manualCheckLabel(state, (k) => lookup("en", k))).toBe(label);
  });
});
