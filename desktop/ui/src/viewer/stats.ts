// Once a second while connected: this side's reception from the peer connection's statistics,
// merged with the host's last Stats, as one flat record.
import type { StreamStats } from "./messages";

export interface ViewerStats {
  fps: number;
  bitrateKbps: number;
  rttMs: number;
  packetLossPercent: number;
  width: number;
  height: number;
  hostFps: number;
  hostBitrateKbps: number;
  jitterMs: number;
  candidateType: string;
  localAddress?: string;
  localCandidateType?: string;
  localProtocol?: string;
  localNetworkType?: string;
  hostRttMs?: number;
  hostPathLossPercent?: number;
  hostUnrecoveredLossPercent?: number;
  hostNackPackets?: number;
  hostKeyframeRequests?: number;
  hostEncoderKbps?: number;
  hostAdaptive?: boolean;
  hostTargetKbps?: number;
  hostMaxKbps?: number;
  hostTargetFps?: number;
  hostReceiverEstimateKbps?: number;
  hostReceiverRateKbps?: number;
  hostQueueDelayMs?: number;
  hostAvgFrameBytes?: number;
  hostRateReason?: string;
  hostVideoError?: string;
  hostScreenStill?: boolean;
  hostEncoderName?: string;
  losslessCoveragePercent?: number;
  losslessKbps?: number;
}

export function emptyStats(): ViewerStats {
  return {
    fps: 0, bitrateKbps: 0, rttMs: 0, packetLossPercent: 0, width: 0, height: 0,
    hostFps: 0, hostBitrateKbps: 0, jitterMs: 0, candidateType: "",
  };
}

const round1 = (v: number) => Math.round(v * 10) / 10;
const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const num = (v: unknown) => (isFiniteNumber(v) ? v : 0);

export function lossPercent(nackDelta: number, lostDelta: number, receivedDelta: number): number {
  const total = receivedDelta + lostDelta;
  if (total <= 0) return 0;
  return round1(Math.min(100, (Math.max(nackDelta, lostDelta) / total) * 100));
}

const numericHostFields: Array<[keyof ViewerStats, keyof StreamStats]> = [
  ["hostRttMs", "rtt_ms"],
  ["hostPathLossPercent", "path_loss_percent"],
  ["hostUnrecoveredLossPercent", "receiver_loss_percent"],
  ["hostNackPackets", "nack_packets"],
  ["hostKeyframeRequests", "keyframe_requests"],
  ["hostEncoderKbps", "encoder_bitrate_kbps"],
  ["hostTargetKbps", "target_bitrate_kbps"],
  ["hostMaxKbps", "max_bitrate_kbps"],
  ["hostTargetFps", "target_fps"],
  ["hostReceiverEstimateKbps", "receiver_estimate_kbps"],
  ["hostReceiverRateKbps", "receiver_rate_kbps"],
  ["hostQueueDelayMs", "queue_delay_ms"],
  ["hostAvgFrameBytes", "avg_frame_bytes"],
];

const rateReasons = new Set(["start", "preset", "loss", "delay", "receiver_estimate", "recovery"]);

/** The host's fields that are present with the right type; texts cut to their limits. */
export function hostFields(host: Record<string, unknown> | null | undefined): Partial<ViewerStats> {
  const out: Record<string, unknown> = {};
  if (!host) return out;
  for (const [field, key] of numericHostFields) if (isFiniteNumber(host[key])) out[field] = host[key];
  if (typeof host.adaptive === "boolean") out.hostAdaptive = host.adaptive;
  if (typeof host.rate_reason === "string" && rateReasons.has(host.rate_reason)) out.hostRateReason = host.rate_reason;
  if (typeof host.video_error === "string" && host.video_error !== "") out.hostVideoError = host.video_error.slice(0, 200);
  if (typeof host.screen_still === "boolean") out.hostScreenStill = host.screen_still;
  if (typeof host.encoder_name === "string" && host.encoder_name !== "") out.hostEncoderName = host.encoder_name.slice(0, 100);
  return out as Partial<ViewerStats>;
}

type Report = Record<string, unknown>;

/** What one getStats answer says, before deltas. */
export interface Reception {
  bytes: number;
  frames: number;
  lost: number;
  received: number;
  nacks: number;
  pliFir: number;
  width: number;
  height: number;
  fps: number | null;
  jitter: number;
  rtt: number;
  candidateType: string;
  local: Report | null;
}

function isRelay(c: Report | undefined): boolean {
  return c?.candidateType === "relay";
}

export function readReception(stats: { forEach(cb: (r: any) => void): void }): Reception {
  const locals = new Map<string, Report>();
  const remotes = new Map<string, Report>();
  const pairs: Report[] = [];
  let selectedId: string | null = null;
  let video: Report | null = null;
  stats.forEach((r: Report) => {
    if (r.type === "local-candidate") locals.set(String(r.id), r);
    else if (r.type === "remote-candidate") remotes.set(String(r.id), r);
    else if (r.type === "candidate-pair") pairs.push(r);
    else if (r.type === "transport" && selectedId === null && typeof r.selectedCandidatePairId === "string") selectedId = r.selectedCandidatePairId;
    else if (r.type === "inbound-rtp" && (r.kind ?? r.mediaType) === "video" && !video) video = r;
  });
  const pair =
    (selectedId !== null ? pairs.find((p) => p.id === selectedId) : undefined) ??
    (selectedId === null ? pairs.find((p) => (p.state === "succeeded" || p.selected === true) && p.nominated !== false) : undefined);
  const v: Report = video ?? {};
  const local = pair ? (locals.get(String(pair.localCandidateId)) ?? null) : null;
  const remote = pair ? remotes.get(String(pair.remoteCandidateId)) : undefined;
  let candidateType = "";
  if (pair) candidateType = isRelay(local ?? undefined) || isRelay(remote) ? "relay" : typeof remote?.candidateType === "string" ? remote.candidateType : "";
  return {
    bytes: num(v.bytesReceived),
    frames: num(v.framesDecoded),
    lost: num(v.packetsLost),
    received: num(v.packetsReceived),
    nacks: num(v.nackCount),
    pliFir: num(v.pliCount) + num(v.firCount),
    width: num(v.frameWidth),
    height: num(v.frameHeight),
    fps: isFiniteNumber(v.framesPerSecond) ? v.framesPerSecond : null,
    jitter: num(v.jitter),
    rtt: num(pair?.currentRoundTripTime),
    candidateType,
    local,
  };
}

function cut(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v.slice(0, 100) : undefined;
}

export interface TileSide {
  bytesReceived: number;
  width: number;
  height: number;
  coveragePercent(width?: number, height?: number): number;
}

export interface PollTotals {
  bytes: number;
  frames: number;
  lost: number;
  received: number;
  nacks: number;
  pliFir: number;
  tileBytes: number;
  at: number;
}

export function freshTotals(at: number, tileBytes: number): PollTotals {
  return { bytes: 0, frames: 0, lost: 0, received: 0, nacks: 0, pliFir: 0, tileBytes, at };
}

export interface PollInput {
  reception: Reception;
  now: number;
  host: Record<string, unknown> | null;
  tiles: TileSide;
  holdsTiles: boolean;
}

/** One poll: the record, the new totals, and whether the stack asked for a new picture. */
export function computePoll(prev: PollTotals, input: PollInput): { stats: ViewerStats; totals: PollTotals; keyframe: boolean } {
  const r = input.reception;
  const elapsed = Math.max(0.2, (input.now - prev.at) / 1000);
  const delta = (now: number, before: number) => Math.max(0, now - before);
  const bytes = delta(r.bytes, prev.bytes);
  const frames = delta(r.frames, prev.frames);
  const lost = delta(r.lost, prev.lost);
  const received = delta(r.received, prev.received);
  const nacks = delta(r.nacks, prev.nacks);
  const keyframe = r.pliFir > prev.pliFir;
  const tileBytes = delta(input.tiles.bytesReceived, prev.tileBytes);
  const host = input.host ?? {};
  const stats: ViewerStats = {
    fps: Math.round(r.fps ?? frames / elapsed),
    bitrateKbps: Math.round((bytes * 8) / elapsed / 1000),
    rttMs: Math.round(r.rtt * 1000),
    packetLossPercent: lossPercent(nacks, lost, received),
    width: r.width,
    height: r.height,
    hostFps: num(host.fps),
    hostBitrateKbps: num(host.bitrate_kbps),
    jitterMs: Math.round(r.jitter * 1000),
    candidateType: r.candidateType,
  };
  if (r.local) {
    const address = cut(r.local.address) ?? cut(r.local.ip);
    if (address) stats.localAddress = address;
    const type = cut(r.local.candidateType);
    if (type) stats.localCandidateType = type;
    const protocol = cut(r.local.protocol);
    if (protocol) stats.localProtocol = protocol;
    const network = cut(r.local.networkType);
    if (network) stats.localNetworkType = network;
  }
  Object.assign(stats, hostFields(input.host));
  if (input.holdsTiles) {
    const t = input.tiles;
    stats.losslessCoveragePercent = round1(t.coveragePercent(t.width || r.width, t.height || r.height));
    stats.losslessKbps = Math.round((tileBytes * 8) / elapsed / 1000);
  }
  const totals: PollTotals = {
    bytes: r.bytes, frames: r.frames, lost: r.lost, received: r.received, nacks: r.nacks,
    pliFir: r.pliFir, tileBytes: input.tiles.bytesReceived, at: input.now,
  };
  return { stats, totals, keyframe };
}
