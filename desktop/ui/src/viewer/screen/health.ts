// The session screen's watch on the path: pauses in the presented frames, the local network
// record, and the lines they give the diagnostics panel and the log.
import { useEffect, useMemo, useRef, useState } from "react";
import type { LocalNetworkInfo } from "../../native/types";
import { describeLocalCandidate, describeLocalNetwork, describePauses, localNetworkEveryMs, PauseKindReport } from "../healthTexts";
import { emptyJudgement, PauseAnalyzer, type PauseJudgement } from "../pictureHealth";
import type { ViewerSession } from "../session";
import type { ViewerStats } from "../stats";

/** The diagnostics panel's network lines: the local candidate, the local network, the pauses. */
export function networkLines(stats: ViewerStats, network: LocalNetworkInfo | null, pauses: PauseJudgement): string[] {
  const lines = [describeLocalCandidate(stats) ?? "—"];
  if (network) lines.push(describeLocalNetwork(network));
  lines.push(describePauses(pauses, network?.kind === "wifi"));
  return lines;
}

interface FrameMetadata {
  receiveTime?: number;
}
type FrameVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: (now: number, meta: FrameMetadata) => void) => number;
  cancelVideoFrameCallback?: (handle: number) => void;
};

/**
 * Feeds the analyzer with every presented frame and animation frame while connected; a paused
 * video, a hidden page and each (re)connection start it afresh.
 */
export function feedPauseAnalyzer(video: FrameVideo, analyzer: PauseAnalyzer): () => void {
  analyzer.reset();
  let ended = false;
  let frameHandle = 0;
  let animationHandle = 0;
  const onFrame = (now: number, meta: FrameMetadata) => {
    if (ended) return;
    if (video.paused || document.visibilityState === "hidden") analyzer.reset();
    else analyzer.frame(meta?.receiveTime, now);
    frameHandle = video.requestVideoFrameCallback!(onFrame);
  };
  const onAnimation = (now: number) => {
    if (ended) return;
    analyzer.rendered(now);
    animationHandle = requestAnimationFrame(onAnimation);
  };
  const reset = () => analyzer.reset();
  if (typeof video.requestVideoFrameCallback === "function") {
    frameHandle = video.requestVideoFrameCallback(onFrame);
    animationHandle = requestAnimationFrame(onAnimation);
  }
  document.addEventListener("visibilitychange", reset);
  video.addEventListener("pause", reset);
  return () => {
    ended = true;
    video.cancelVideoFrameCallback?.(frameHandle);
    cancelAnimationFrame(animationHandle);
    document.removeEventListener("visibilitychange", reset);
    video.removeEventListener("pause", reset);
  };
}

export interface PathHealth {
  pauses: PauseJudgement;
  network: LocalNetworkInfo | null;
}

/**
 * Pause analysis and the local network record for one session, judged on every statistics
 * record; pause-kind changes go to `onNetworkEvent`.
 */
export function usePathHealth(
  session: ViewerSession,
  video: React.RefObject<HTMLVideoElement | null>,
  connected: boolean,
  localNetwork: (() => Promise<LocalNetworkInfo | null | undefined>) | undefined,
  onNetworkEvent: ((message: string, failed: boolean) => void) | undefined,
): PathHealth {
  const analyzer = useMemo(() => new PauseAnalyzer(), [session]);
  const report = useMemo(() => new PauseKindReport(), [session]);
  const [pauses, setPauses] = useState<PauseJudgement>(emptyJudgement);
  const [network, setNetwork] = useState<LocalNetworkInfo | null>(null);
  const networkRef = useRef(network);
  networkRef.current = network;
  const live = useRef({ connected, onNetworkEvent, localNetwork });
  live.current = { connected, onNetworkEvent, localNetwork };
  const asks = localNetwork !== undefined;

  useEffect(() => {
    const v = video.current;
    if (!connected || !v) return;
    return feedPauseAnalyzer(v, analyzer);
  }, [analyzer, connected, video]);

  useEffect(
    () =>
      session.on("stats", (stats: ViewerStats) => {
        const j = live.current.connected
          ? analyzer.judge(performance.now(), { lossPercent: stats.packetLossPercent, rttMs: stats.hostRttMs ?? stats.rttMs })
          : { ...emptyJudgement };
        setPauses(j);
        const r = report.next(j, networkRef.current);
        if (r) live.current.onNetworkEvent?.(r.message, r.failed);
      }),
    [session, analyzer, report],
  );

  useEffect(() => {
    if (!connected || !asks) {
      setNetwork(null);
      return;
    }
    let ended = false;
    const ask = () =>
      Promise.resolve()
        .then(() => live.current.localNetwork?.())
        .then(
        (n) => !ended && n && setNetwork(n),
        () => {},
      );
    void ask();
    const timer = setInterval(() => void ask(), localNetworkEveryMs);
    return () => {
      ended = true;
      clearInterval(timer);
      setNetwork(null);
    };
  }, [connected, asks]);

  return { pauses: connected ? pauses : emptyJudgement, network };
}
