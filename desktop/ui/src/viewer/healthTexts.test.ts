import { afterEach, describe, expect, it, vi } from "vitest";
import { createNative } from "../native";
import type { LocalNetworkInfo } from "../native/types";
import { refuse, scriptedNative } from "../testing/scriptedNative";
import {
  ConnectionSummary,
  connectionSummaryText,
  describeLocalCandidate,
  describeLocalNetwork,
  describePath,
  describePauses,
  LocalNetworkWatch,
  logViewerEvent,
  PauseKindReport,
} from "./healthTexts";
import type { PauseJudgement } from "./pictureHealth";
import { emptyStats, type ViewerStats } from "./stats";

afterEach(() => vi.useRealTimers());

const judgement = (fields: Partial<PauseJudgement>): PauseJudgement => ({ kind: "unknown", pauseMs: 0, periodMs: 0, perSecond: 0, count: 0, ...fields });
const stats = (fields: Partial<ViewerStats>): ViewerStats => ({ ...emptyStats(), ...fields });
const net = (fields: Partial<LocalNetworkInfo>): LocalNetworkInfo => ({ interface: "eth0", kind: "ethernet", wifiActive: false, wifiChannel: null, awdlActive: false, ...fields });

describe("texts", () => {
  it.each<[Partial<PauseJudgement>, string]>([
    [{ kind: "unknown" }, "Pauses: not judged yet (needs a moving picture)"],
    [{ kind: "none" }, "No pauses"],
    [{ kind: "frequent", pauseMs: 84, perSecond: 1.5 }, "Frequent pauses ~80 ms, 1.5 a second"],
    [{ kind: "occasional", pauseMs: 3, perSecond: 0.2 }, "Occasional pauses ~10 ms, 0.2 a second"],
    [{ kind: "periodic", pauseMs: 66, periodMs: 511.6 }, "Pauses ~70 ms twice a second (every 512 ms)"],
  ])("describePauses %j", (j, text) => expect(describePauses(judgement(j), false)).toBe(text));

  it.each<[Partial<LocalNetworkInfo>, string]>([
    [{}, "Ethernet eth0, AWDL off"],
    [{ kind: "wifi", interface: "wlan0", wifiChannel: 36, awdlActive: true }, "Wi-Fi wlan0, channel 36, AWDL active"],
    [{ wifiActive: true, wifiChannel: 6 }, "Ethernet eth0, Wi-Fi on too (channel 6), AWDL off"],
    [{ kind: "usb", wifiActive: true }, "Network eth0, Wi-Fi on too, AWDL off"],
    [{ interface: "" }, "No default route, AWDL off"],
  ])("describeLocalNetwork %j", (n, text) => expect(describeLocalNetwork(net(n))).toBe(text));

  it.each<[Partial<ViewerStats>, string | null, string]>([
    [{}, null, "unknown"],
    [{ candidateType: "relay", localCandidateType: "relay", localAddress: "10.0.0.3", localProtocol: "udp", localNetworkType: "unknown" }, "10.0.0.3, relay, udp", "through the relay (udp)"],
    [{ candidateType: "host", localCandidateType: "host", localNetworkType: "wifi" }, "address hidden, host, wifi", "direct on the LAN"],
    [{ candidateType: "srflx", localCandidateType: "srflx", localProtocol: "tcp" }, "address hidden, srflx, tcp", "direct across the internet (tcp)"],
  ])("candidate and path of %j", (s, candidate, path) => {
    expect(describeLocalCandidate(stats(s))).toBe(candidate);
    expect(describePath(stats(s))).toBe(path);
  });

  it("sums a connection up from this side alone", () => {
    expect(connectionSummaryText(stats({ width: 1280, height: 720, fps: 29.6, bitrateKbps: 2450, candidateType: "host", rttMs: 3, packetLossPercent: 0.25 }))).toBe(
      "stream 1280x720, 30 fps, 2.5 Mbit/s received; direct on the LAN, round trip 3 ms, loss 0.3%",
    );
  });

  it("sums a connection up with the host's figures", () => {
    const s = stats({
      width: 1920, height: 1080, fps: 60, bitrateKbps: 8000, candidateType: "relay", localProtocol: "udp", rttMs: 9, packetLossPercent: 2,
      hostTargetKbps: 7500, hostMaxKbps: 12000, hostRateReason: "loss", hostEncoderName: "x264", hostAvgFrameBytes: 16_660,
      hostRttMs: 11, hostQueueDelayMs: 4, hostPathLossPercent: 1, losslessCoveragePercent: 42.6, losslessKbps: 950,
    });
    expect(connectionSummaryText(s)).toBe(
      "stream 1920x1080, 60 fps, 8.0 Mbit/s received; host aims at 7.5 Mbit/s and ? fps (preset 12.0, last change: loss); " +
        "encoder x264, 16.7 kB a frame; through the relay (udp), round trip 11 ms, queue 4 ms, loss 1.0%; exact tiles over 43% (0.9 Mbit/s)",
    );
  });
});

describe("ConnectionSummary", () => {
  it("comes 10 s after the picture, then every 60 s or when the path changes", () => {
    const c = new ConnectionSummary();
    const direct = stats({ width: 1280, height: 720, candidateType: "host" });
    const due = (s: ViewerStats, now: number) => c.next(s, now) !== null;
    expect(due(stats({}), 0)).toBe(false);
    expect(due(direct, 1_000)).toBe(false);
    expect(due(direct, 10_999)).toBe(false);
    expect(due(direct, 11_000)).toBe(true);
    expect(due(direct, 12_000)).toBe(false);
    expect(due(stats({ width: 1280, height: 720, candidateType: "relay" }), 13_000)).toBe(true);
    expect(due(stats({ width: 1280, height: 720, candidateType: "relay" }), 72_999)).toBe(false);
    expect(due(stats({ width: 1280, height: 720, candidateType: "relay" }), 73_000)).toBe(true);
    expect(due(stats({ width: 1920, height: 1080, candidateType: "relay" }), 74_000)).toBe(true);
  });
});

describe("pause kind reports", () => {
  it("logs changes to none, periodic and frequent, with the network", () => {
    const r = new PauseKindReport();
    const wifi = net({ kind: "wifi", interface: "wlan0", wifiChannel: 6 });
    expect(r.next(judgement({ kind: "none" }), wifi)).toBeNull();
    expect(r.next(judgement({ kind: "periodic", pauseMs: 80, periodMs: 512 }), wifi)).toEqual({
      message: "network: Wi-Fi pauses ~80 ms twice a second (every 512 ms); Wi-Fi wlan0, channel 6, AWDL off",
      failed: true,
    });
    expect(r.next(judgement({ kind: "occasional" }), wifi)).toBeNull();
    expect(r.next(judgement({ kind: "unknown" }), null)).toBeNull();
    expect(r.next(judgement({ kind: "none" }), null)).toEqual({ message: "network: No pauses", failed: false });
  });
});

describe("native calls", () => {
  it("logs through log_ui_event and stays quiet without the program", async () => {
    const s = scriptedNative({ log_ui_event: () => null });
    logViewerEvent(s.native, "stream 1x1", false);
    expect(s.calls).toEqual([{ name: "log_ui_event", args: { source: "viewer", failed: false, message: "stream 1x1" } }]);
    const outside = createNative(undefined);
    expect(() => logViewerEvent(outside, "x", true)).not.toThrow();
    await Promise.resolve();
  });

  it("asks for the local network at once and every 15 s, keeping the last answer on failure", async () => {
    vi.useFakeTimers();
    const record = net({});
    const s = scriptedNative({ local_network: () => record });
    const watch = new LocalNetworkWatch(s.native);
    watch.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(watch.value).toEqual(record);
    s.handlers.local_network = refuse("gone");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(s.names()).toEqual(["local_network", "local_network"]);
    expect(watch.value).toEqual(record);
    watch.stop();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.calls).toHaveLength(2);
  });
});
