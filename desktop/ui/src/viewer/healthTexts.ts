// One-line descriptions of pauses, the local network, the path and the connection, for the
// session screen and the native log.
import type { Native } from "../native";
import type { LocalNetworkInfo } from "../native/types";
import type { PauseJudgement, PauseKind } from "./pictureHealth";
import type { ViewerStats } from "./stats";

const mbit = (kbps: number | undefined) => (kbps === undefined ? "?" : (kbps / 1000).toFixed(1));

export function describePauses(j: PauseJudgement, onWifi: boolean): string {
  const p = `~${Math.max(10, Math.round(j.pauseMs / 10) * 10)} ms`;
  switch (j.kind) {
    case "unknown":
      return "Pauses: not judged yet (needs a moving picture)";
    case "none":
      return "No pauses";
    case "periodic":
      return `${onWifi ? "Wi-Fi pauses" : "Pauses"} ${p} twice a second (every ${Math.round(j.periodMs)} ms)`;
    case "frequent":
      return `Frequent pauses ${p}, ${j.perSecond} a second`;
    case "occasional":
      return `Occasional pauses ${p}, ${j.perSecond} a second`;
  }
}

export function describeLocalNetwork(n: LocalNetworkInfo): string {
  const wifi = n.kind === "wifi";
  const kind = wifi ? "Wi-Fi" : n.kind === "ethernet" ? "Ethernet" : "Network";
  const parts = [n.interface ? `${kind} ${n.interface}` : "No default route"];
  const channel = typeof n.wifiChannel === "number" ? n.wifiChannel : null;
  if (wifi) {
    if (channel !== null) parts.push(`channel ${channel}`);
  } else if (n.wifiActive) {
    parts.push(channel !== null ? `Wi-Fi on too (channel ${channel})` : "Wi-Fi on too");
  }
  parts.push(n.awdlActive ? "AWDL active" : "AWDL off");
  return parts.join(", ");
}

export function describeLocalCandidate(s: ViewerStats): string | null {
  if (!s.localCandidateType) return null;
  const parts = [s.localAddress || "address hidden", s.localCandidateType];
  if (s.localProtocol) parts.push(s.localProtocol);
  if (s.localNetworkType && s.localNetworkType !== "unknown") parts.push(s.localNetworkType);
  return parts.join(", ");
}

export function describePath(s: ViewerStats): string {
  const t = s.candidateType;
  const path = t === "relay" ? "through the relay" : t === "host" ? "direct on the LAN" : t ? "direct across the internet" : "unknown";
  return s.localProtocol ? `${path} (${s.localProtocol})` : path;
}

export function connectionSummaryText(s: ViewerStats): string {
  const parts = [`stream ${s.width}x${s.height}, ${Math.round(s.fps)} fps, ${mbit(s.bitrateKbps)} Mbit/s received`];
  if (s.hostTargetKbps !== undefined) {
    const reason = s.hostRateReason ? `, last change: ${s.hostRateReason}` : "";
    parts.push(
      `host aims at ${mbit(s.hostTargetKbps)} Mbit/s and ${s.hostTargetFps ?? "?"} fps (preset ${mbit(s.hostMaxKbps)}${reason})`,
    );
  }
  if (s.hostEncoderName) {
    const frame = s.hostAvgFrameBytes !== undefined ? `, ${(s.hostAvgFrameBytes / 1000).toFixed(1)} kB a frame` : "";
    parts.push(`encoder ${s.hostEncoderName}${frame}`);
  }
  const rtt = Math.round(s.hostRttMs ?? s.rttMs);
  const queue = s.hostQueueDelayMs !== undefined ? `, queue ${Math.round(s.hostQueueDelayMs)} ms` : "";
  const loss = (s.hostPathLossPercent ?? s.packetLossPercent).toFixed(1);
  parts.push(`${describePath(s)}, round trip ${rtt} ms${queue}, loss ${loss}%`);
  if (s.losslessCoveragePercent !== undefined) {
    parts.push(`exact tiles over ${Math.round(s.losslessCoveragePercent)}% (${mbit(s.losslessKbps)} Mbit/s)`);
  }
  return parts.join("; ");
}

export const firstSummaryAfterMs = 10_000;
export const summaryEveryMs = 60_000;

/** Decides when a connection summary is due for the log. */
export class ConnectionSummary {
  private pictureSince: number | null = null;
  private lastAt: number | null = null;
  private lastKey = "";

  next(s: ViewerStats, now: number): string | null {
    if (!(s.width > 0 && s.height > 0)) return null;
    this.pictureSince ??= now;
    const key = JSON.stringify([s.candidateType, s.localProtocol ?? "", s.width, s.height]);
    const due =
      this.lastAt === null ? now - this.pictureSince >= firstSummaryAfterMs : now - this.lastAt >= summaryEveryMs || key !== this.lastKey;
    if (!due) return null;
    this.lastAt = now;
    this.lastKey = key;
    return connectionSummaryText(s);
  }
}

const reportedKinds: ReadonlySet<PauseKind> = new Set(["none", "periodic", "frequent"]);

/** The "network: ..." log lines when the kind of pauses changes. */
export class PauseKindReport {
  private last: PauseKind = "none";

  next(j: PauseJudgement, network: LocalNetworkInfo | null): { message: string; failed: boolean } | null {
    if (!reportedKinds.has(j.kind) || j.kind === this.last) return null;
    this.last = j.kind;
    let message = `network: ${describePauses(j, network?.kind === "wifi")}`;
    if (network) message += `; ${describeLocalNetwork(network)}`;
    return { message, failed: j.kind !== "none" };
  }
}

/** Writes a viewer line to the program's log; outside the program nothing is logged. */
export function logViewerEvent(native: Native, message: string, failed: boolean): void {
  native.invoke("log_ui_event", { source: "viewer", failed, message }).catch(() => {});
}

export const localNetworkEveryMs = 15_000;

/** Asks for the local network at once and every 15 s; a failed ask keeps the last answer. */
export class LocalNetworkWatch {
  value: LocalNetworkInfo | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly native: Native, private readonly onChange?: (n: LocalNetworkInfo | null) => void) {}

  start(): void {
    if (this.timer !== null) return;
    void this.fetch();
    this.timer = setInterval(() => void this.fetch(), localNetworkEveryMs);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private async fetch(): Promise<void> {
    try {
      const answer = await this.native.invoke("local_network");
      if (answer === undefined) return;
      this.value = answer;
      this.onChange?.(answer);
    } catch {
      // Outside the program there is no answer, so no network texts are shown.
    }
  }
}
