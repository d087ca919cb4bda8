import { describe, expect, it } from "vitest";
import { computePoll, freshTotals, hostFields, lossPercent, readReception, type PollTotals } from "./stats";

const noTiles = { bytesReceived: 0, width: 0, height: 0, coveragePercent: () => 0 };
const report = (...reports: Array<Record<string, unknown>>) => new Map(reports.map((r, i) => [String(r.id ?? i), r]));
const inbound = (fields: Record<string, unknown>) => ({ id: "in", type: "inbound-rtp", kind: "video", ...fields });

function poll(prev: PollTotals, reports: Map<string, Record<string, unknown>>, now: number, extra: Partial<Parameters<typeof computePoll>[1]> = {}) {
  return computePoll(prev, { reception: readReception(reports), now, host: null, tiles: noTiles, holdsTiles: false, ...extra });
}

describe("lossPercent", () => {
  it.each([
    [0, 0, 0, 0],
    [5, 0, 95, 5.3],
    [1, 3, 97, 3],
    [500, 0, 10, 100],
    [0, -5, 3, 0],
  ])("nack %d, lost %d, received %d gives %d %%", (nack, lost, received, percent) => {
    expect(lossPercent(nack, lost, received)).toBe(percent);
  });
});

describe("a poll", () => {
  it("rates the deltas over the elapsed time, at least 0.2 s", () => {
    const start = freshTotals(0, 0);
    const first = poll(start, report(inbound({ bytesReceived: 125_000, framesDecoded: 30, jitter: 0.0123 })), 1_000);
    expect(first.stats).toMatchObject({ bitrateKbps: 1000, fps: 30, jitterMs: 12 });
    const quick = poll(first.totals, report(inbound({ bytesReceived: 150_000, framesDecoded: 36 })), 1_050);
    expect(quick.stats).toMatchObject({ bitrateKbps: 1000, fps: 30 });
  });

  it("prefers the stack's frame rate and gives falling counters deltas of 0", () => {
    const before: PollTotals = { bytes: 9e6, frames: 900, lost: 50, received: 9000, nacks: 20, pliFir: 7, tileBytes: 0, at: 0 };
    const r = poll(before, report(inbound({ bytesReceived: 10, framesDecoded: 1, packetsLost: 0, packetsReceived: 5, nackCount: 0, pliCount: 1, framesPerSecond: 24.6 })), 1_000);
    expect(r.stats).toMatchObject({ bitrateKbps: 0, fps: 25, packetLossPercent: 0 });
    expect(r.keyframe).toBe(false);
    // The fallen count is the new base: a rise from it asks again.
    expect(poll(r.totals, report(inbound({ pliCount: 2 })), 2_000).keyframe).toBe(true);
  });

  it("asks for one keyframe when PLI plus FIR rises, none while it stays", () => {
    const a = poll(freshTotals(0, 0), report(inbound({ pliCount: 2, firCount: 0 })), 1_000);
    const b = poll(a.totals, report(inbound({ pliCount: 2, firCount: 1 })), 2_000);
    const c = poll(b.totals, report(inbound({ pliCount: 2, firCount: 1 })), 3_000);
    expect([a.keyframe, b.keyframe, c.keyframe]).toEqual([true, true, false]);
  });

  it("starts every field at 0 without reports", () => {
    expect(poll(freshTotals(0, 0), report(), 1_000).stats).toEqual({
      fps: 0, bitrateKbps: 0, rttMs: 0, packetLossPercent: 0, width: 0, height: 0, hostFps: 0, hostBitrateKbps: 0, jitterMs: 0, candidateType: "",
    });
  });
});

describe("the path", () => {
  const local = (type: string) => ({ id: "L", type: "local-candidate", candidateType: type, address: "10.0.0.3", protocol: "udp", networkType: "ethernet" });
  const remote = (type: string) => ({ id: "R", type: "remote-candidate", candidateType: type });
  const pair = (fields: Record<string, unknown> = {}) => ({ id: "P", type: "candidate-pair", localCandidateId: "L", remoteCandidateId: "R", currentRoundTripTime: 0.0125, state: "succeeded", ...fields });

  it.each<[string, Array<Record<string, unknown>>, string, number]>([
    ["relay only on the local side", [local("relay"), remote("host"), pair()], "relay", 13],
    ["the remote candidate's type otherwise", [local("host"), remote("srflx"), pair()], "srflx", 13],
    ["the transport's selected pair", [local("host"), remote("host"), pair({ state: "failed" }), { id: "T", type: "transport", selectedCandidatePairId: "P" }], "host", 13],
    ["no pair that is not nominated", [local("host"), remote("host"), pair({ nominated: false })], "", 0],
  ])("%s", (_n, reports, type, rtt) => {
    const s = poll(freshTotals(0, 0), report(...reports), 1_000).stats;
    expect([s.candidateType, s.rttMs]).toEqual([type, rtt]);
  });

  it("copies the local candidate, each text cut to 100", () => {
    const s = poll(freshTotals(0, 0), report({ ...local("host"), address: "", ip: "a".repeat(150), networkType: "" }, remote("host"), pair()), 1_000).stats;
    expect(s).toMatchObject({ localAddress: "a".repeat(100), localCandidateType: "host", localProtocol: "udp" });
    expect("localNetworkType" in s).toBe(false);
  });
});

describe("host fields", () => {
  it("keeps only values of the right type, texts cut", () => {
    const h = hostFields({
      rtt_ms: 12.5, path_loss_percent: Number.NaN, receiver_loss_percent: "3", nack_packets: 4, keyframe_requests: 2, adaptive: "true",
      target_bitrate_kbps: 8000, rate_reason: "whim", video_error: "e".repeat(300), screen_still: false, encoder_name: "", queue_delay_ms: 3,
    });
    expect(h).toEqual({ hostRttMs: 12.5, hostNackPackets: 4, hostKeyframeRequests: 2, hostTargetKbps: 8000, hostVideoError: "e".repeat(200), hostScreenStill: false, hostQueueDelayMs: 3 });
    expect(hostFields({ rate_reason: "receiver_estimate", encoder_name: "x".repeat(120), adaptive: true })).toEqual({
      hostRateReason: "receiver_estimate", hostEncoderName: "x".repeat(100), hostAdaptive: true,
    });
  });

  it("reports tile figures while a tiles channel is held", () => {
    const tiles = { bytesReceived: 50_000, width: 0, height: 0, coveragePercent: (w?: number, h?: number) => (w === 1280 && h === 720 ? 33.33 : -1) };
    const s = poll(freshTotals(0, 0), report(inbound({ frameWidth: 1280, frameHeight: 720 })), 1_000, { tiles, holdsTiles: true }).stats;
    expect([s.losslessCoveragePercent, s.losslessKbps]).toEqual([33.3, 400]);
  });
});
