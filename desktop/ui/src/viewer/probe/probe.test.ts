import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { colourClass, installLatencyProbe, pointInPicture, probeSwitchOn, resetProbeSwitchForTests, type LatencyProbeRecord } from "./probe";

type ProbeApi = { run: (o: object) => Promise<LatencyProbeRecord>; pointFor: (x: number, y: number) => { x: number; y: number } | null };
const api = () => (window as unknown as { __quorvaneLatencyProbe?: ProbeApi }).__quorvaneLatencyProbe;

class FakeChannel {
  constructor(readonly label: string) {}
  send(_data: unknown): void {}
}
const originalSend = FakeChannel.prototype.send;

beforeEach(() => {
  vi.useFakeTimers();
  (globalThis as Record<string, unknown>).RTCDataChannel = FakeChannel;
});
afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
  resetProbeSwitchForTests();
});

describe("latency probe", () => {
  it("reads its switch from the query first, then the store", () => {
    const store = (v: string | null) => ({ getItem: () => v });
    expect([
      probeSwitchOn("?latencyProbe=1", store(null)),
      probeSwitchOn("?latencyProbe=0", store("1")),
      probeSwitchOn("", store("1")),
      probeSwitchOn("", store("true")),
      probeSwitchOn("", { getItem: () => { throw new Error("x"); } }),
    ]).toEqual([true, false, true, false, false]);
  });

  it("classifies colours and maps the reference frame into the picture", () => {
    expect([colourClass([255, 0, 255]), colourClass([255, 255, 0]), colourClass([10, 10, 10]), colourClass([128, 128, 128])]).toEqual([
      "marker", "key-on", "key-off", null,
    ]);
    // The centre of a 2560 x 1440 picture drawn at (3, 5).
    expect(pointInPicture({ x: 3, y: 5, w: 2560, h: 1440 }, 960, 540)).toEqual({ x: 1283, y: 725 });
  });

  it("off: no test object and sends are not observed", () => {
    installLatencyProbe(document.createElement("video"), "canvas");
    expect(api()).toBeUndefined();
    expect(FakeChannel.prototype.send).toBe(originalSend);
  });

  it("on: refuses a second run, stamps the input message and times out after 3,000 ms", async () => {
    localStorage.setItem("quorvane_latencyProbe", "1");
    const video = document.body.appendChild(document.createElement("video"));
    video.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1920, height: 1080 }) as DOMRect;
    const stop = installLatencyProbe(video, "canvas");
    const probe = api()!;
    expect(probe.pointFor(960, 540)).toEqual({ x: 960.5, y: 540.5 });
    const seen = vi.fn();
    video.addEventListener("pointermove", seen);
    const first = probe.run({ kind: "move" });
    expect(seen).toHaveBeenCalledTimes(1);
    await expect(probe.run({ kind: "key" })).rejects.toThrow("a probe is already waiting");
    new FakeChannel("control").send('{"type":"MouseMove"}');
    new FakeChannel("input").send('{"type":"KeyDown"}');
    new FakeChannel("input").send('{"type":"MouseMove","payload":{}}');
    await vi.advanceTimersByTimeAsync(2_999);
    await vi.advanceTimersByTimeAsync(1);
    const record = await first;
    expect(record).toMatchObject({ kind: "move", x: 960, y: 540, expect: "marker", via: "dom", timedOut: true, detection: null });
    expect(record.sent).toBe('{"type":"MouseMove","payload":{}}');
    expect(record.eventSeenAt).not.toBeNull();
    const key = probe.run({ kind: "key", keyOn: false, via: "external", timeoutMs: 10 });
    await vi.advanceTimersByTimeAsync(10);
    expect(await key).toMatchObject({ x: 200, y: 1000, expect: "key-off", via: "external", eventSeenAt: null, timedOut: true });
    stop();
    await expect(probe.run({ kind: "move" })).rejects.toThrow("no video yet");
  });
});
