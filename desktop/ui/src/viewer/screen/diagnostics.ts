// The diagnostics panel's rows, from the session's statistics and the picture's state.
import type { ViewerStats } from "../stats";
import type { PlaybackState } from "../render/playback";
import type { HostVideoJudgement } from "../pictureHealth";

export interface DiagnosticsRow {
  label: string;
  value: string;
  wide?: boolean;
}

export interface DiagnosticsInput {
  stats: ViewerStats;
  network: string[];
  playback: PlaybackState | null;
  adapt: { supported: boolean; on: boolean; exact: number; active: boolean; reason?: string };
  hostVideo: HostVideoJudgement | null;
}

const mbps = (kbps: number, digits = 2) => `${(kbps / 1000).toFixed(digits)} Mbps`;
const has = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

const rateReasons: Record<string, string> = {
  start: "None yet", preset: "Quality setting", loss: "Packet loss", delay: "Queue delay",
  receiver_estimate: "Browser estimate", recovery: "Recovery",
};

export function diagnosticsRows(d: DiagnosticsInput): DiagnosticsRow[] {
  const s = d.stats;
  const rows: Array<DiagnosticsRow | null> = [
    { label: "Round trip", value: `${s.rttMs} ms` },
    { label: "Frames", value: `${s.fps} fps (host ${s.hostFps})` },
    { label: "Bitrate", value: mbps(s.bitrateKbps) },
    { label: "Host sends", value: mbps(s.hostBitrateKbps) },
    { label: "Packet loss", value: `${s.packetLossPercent}%` },
    { label: "Jitter", value: `${s.jitterMs} ms` },
    { label: "Network", value: d.network.join("\n"), wide: true },
    { label: "Resolution", value: s.width > 0 && s.height > 0 ? `${s.width}×${s.height}` : "—" },
    d.playback ? { label: "Page", value: d.playback.page === "visible" ? "Visible" : d.playback.page === "hidden" ? "Hidden" : d.playback.page } : null,
    d.playback ? { label: "Video", value: d.playback.paused ? (d.playback.held ? `Paused (${d.playback.held})` : "Paused") : "Playing" } : null,
    d.playback ? { label: "Render path", value: d.playback.render } : null,
    d.adapt.supported && d.adapt.on
      ? { label: "Auto-adapt", value: d.adapt.exact > 0 ? `${d.adapt.exact}x, pixel for pixel` : d.adapt.active ? "Active, picture fitted" : d.adapt.reason || "Waiting" }
      : null,
    has(s.losslessCoveragePercent) ? { label: "Lossless", value: `${s.losslessCoveragePercent.toFixed(1)}% of picture` } : null,
    has(s.losslessKbps) ? { label: "Lossless rate", value: `${s.losslessKbps} kbit/s` } : null,
    has(s.hostEncoderKbps) ? { label: "Host encoder", value: mbps(s.hostEncoderKbps) } : null,
    has(s.hostAvgFrameBytes)
      ? { label: "Data per frame", value: s.hostAvgFrameBytes < 1024 ? `${s.hostAvgFrameBytes} B` : `${(s.hostAvgFrameBytes / 1024).toFixed(1)} KB` }
      : null,
    s.hostEncoderName ? { label: "Encoder", value: s.hostEncoderName, wide: true } : null,
    has(s.hostRttMs) ? { label: "Host RTT (RTCP)", value: `${s.hostRttMs} ms` } : null,
    has(s.hostUnrecoveredLossPercent) ? { label: "Unrecovered loss", value: `${s.hostUnrecoveredLossPercent}%` } : null,
    has(s.hostNackPackets) ? { label: "NACKed packets", value: `${s.hostNackPackets}/s` } : null,
    has(s.hostKeyframeRequests) ? { label: "Keyframe requests", value: `${s.hostKeyframeRequests}/s` } : null,
    has(s.hostTargetKbps)
      ? {
          label: s.hostAdaptive ? "Target (Auto)" : "Target (fixed)",
          value: `${(s.hostTargetKbps / 1000).toFixed(2)}${has(s.hostMaxKbps) ? ` of ${(s.hostMaxKbps / 1000).toFixed(2)}` : ""} Mbps`,
        }
      : null,
    s.hostAdaptive && s.hostRateReason ? { label: "Last change", value: rateReasons[s.hostRateReason] ?? s.hostRateReason } : null,
    has(s.hostTargetFps) ? { label: "Frame rate cap", value: `${s.hostTargetFps} fps` } : null,
    has(s.hostQueueDelayMs) ? { label: "Queue delay", value: `${s.hostQueueDelayMs} ms` } : null,
    has(s.hostReceiverEstimateKbps) ? { label: "Browser estimate", value: mbps(s.hostReceiverEstimateKbps) } : null,
    d.hostVideo?.state === "paused"
      ? {
          label: "Host video",
          value: d.hostVideo.reason
            ? `Paused ${Math.floor(d.hostVideo.pausedForMs / 1000)} s: ${d.hostVideo.reason}`
            : `No frames for ${Math.floor(d.hostVideo.pausedForMs / 1000)} s`,
        }
      : null,
  ];
  return rows.filter((r): r is DiagnosticsRow => r !== null && r.value !== "");
}

export function permissionsText(p: { input: boolean; clipboard: boolean; files: boolean; systemKeys: boolean }): string {
  const granted = [p.input && "input", p.clipboard && "clipboard", p.files && "files", p.systemKeys && "system keys"].filter(Boolean);
  return granted.length ? granted.join(", ") : "view only";
}

export function screenshotName(remoteName: string, now: number): string {
  return `quorvane-${remoteName.replace(/\s+/g, "_")}-${now}.png`;
}
