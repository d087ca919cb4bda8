// ICE discovery: lists from the signaling server or its "/api/ice", kept within bounds, and a
// peer connection that still comes up when the platform refuses a list.
import {
  defaultIceServers,
  iceFetchTimeoutMs,
  iceRequestTimeoutMs,
  maxIceServers,
  maxIceUrls,
  type IceServerRecord,
} from "./constants";
import type { ViewerSignaling } from "./signaling";

export function normalizeIceServers(value: unknown): IceServerRecord[] {
  if (!Array.isArray(value)) return [];
  const out: IceServerRecord[] = [];
  for (const entry of value) {
    if (out.length >= maxIceServers) break;
    if (entry === null || typeof entry !== "object" || Array.isArray(entry)) continue;
    const e = entry as Record<string, unknown>;
    const raw = Array.isArray(e.urls) ? e.urls : [e.urls];
    const urls = raw.filter((u): u is string => typeof u === "string" && u !== "").slice(0, maxIceUrls);
    if (urls.length === 0) continue;
    const server: IceServerRecord = { urls };
    if (typeof e.username === "string") server.username = e.username;
    if (typeof e.credential === "string") server.credential = e.credential;
    out.push(server);
  }
  return out;
}

export function httpOriginOf(signalUrl: string): string {
  let url: URL;
  try {
    url = new URL(signalUrl);
  } catch {
    return "";
  }
  if (url.host === "") return "";
  return `${url.protocol === "wss:" ? "https:" : "http:"}//${url.host}`;
}

export async function fetchIceServers(
  signalUrl: string,
  timeoutMs = iceFetchTimeoutMs,
): Promise<IceServerRecord[] | null> {
  const origin = httpOriginOf(signalUrl);
  if (origin === "") return null;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const response = await fetch(`${origin}/api/ice`, { cache: "no-store", signal: abort.signal });
    if (!response.ok) return null;
    const body = (await response.json()) as { iceServers?: unknown } | null;
    const list = normalizeIceServers(body?.iceServers);
    return list.length > 0 ? list : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

export async function iceServersOrDefault(
  signalUrl: string,
  timeoutMs = iceFetchTimeoutMs,
): Promise<IceServerRecord[]> {
  return (await fetchIceServers(signalUrl, timeoutMs)) ?? [...defaultIceServers];
}

export type IceSource = () => Promise<IceServerRecord[]>;

// A later failed fetch falls back to the STUN part of the last good answer: TURN credentials are
// never reused from memory.
export function rememberingIceSource(signalUrl: string, timeoutMs = iceFetchTimeoutMs): IceSource {
  let remembered: IceServerRecord[] = [];
  return async () => {
    const fetched = await fetchIceServers(signalUrl, timeoutMs);
    if (fetched) {
      const stun = stunOnlyServers(fetched);
      if (stun.length > 0) remembered = stun;
      return fetched;
    }
    return remembered.length > 0 ? remembered : [...defaultIceServers];
  };
}

export async function iceFromSignalingOr(
  client: ViewerSignaling | null | undefined,
  fallback: () => Promise<IceServerRecord[]> | IceServerRecord[],
  timeoutMs = iceRequestTimeoutMs,
  targetId?: string,
): Promise<IceServerRecord[]> {
  if (client) {
    const list = await client.requestIceServers(timeoutMs, targetId);
    if (list) return list;
  }
  return fallback();
}

export function toRtcIceServers(list: readonly IceServerRecord[]): RTCIceServer[] {
  return list
    .filter((s) => Array.isArray(s.urls) && s.urls.length > 0)
    .map((s) => ({ urls: [...s.urls], username: s.username, credential: s.credential }));
}

const turnScheme = /^turns?:/i;

export function stunOnlyServers(list: readonly (IceServerRecord | RTCIceServer)[]): IceServerRecord[] {
  const out: IceServerRecord[] = [];
  for (const s of list) {
    if (s.username !== undefined || s.credential !== undefined) continue;
    const urls = (Array.isArray(s.urls) ? s.urls : [s.urls]).filter(
      (u): u is string => typeof u === "string" && u !== "" && !turnScheme.test(u),
    );
    if (urls.length > 0) out.push({ urls });
  }
  return out;
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export type PeerConnectionFactory = new (config?: RTCConfiguration) => RTCPeerConnection;

export function createPeerConnection(
  iceServers?: RTCIceServer[] | null,
  config: RTCConfiguration = {},
  peerClass: PeerConnectionFactory = RTCPeerConnection,
): RTCPeerConnection {
  const candidates: RTCIceServer[][] = [];
  if (iceServers) {
    candidates.push(iceServers);
    candidates.push(toRtcIceServers(stunOnlyServers(iceServers)));
  }
  candidates.push(toRtcIceServers(defaultIceServers));
  for (let i = 0; ; i++) {
    try {
      return new peerClass({ ...config, iceServers: candidates[i] });
    } catch (error) {
      if (i === candidates.length - 1) throw error;
      console.warn("RTCPeerConnection refused the ICE list; trying a simpler one:", errorMessage(error));
    }
  }
}

export function applyIceServers(pc: RTCPeerConnection, list: readonly IceServerRecord[]): boolean {
  if (list.length === 0 || typeof pc.setConfiguration !== "function") return false;
  const current = typeof pc.getConfiguration === "function" ? pc.getConfiguration() : {};
  const tries = [toRtcIceServers(list)];
  const stun = stunOnlyServers(list);
  if (stun.length > 0) tries.push(toRtcIceServers(stun));
  for (const servers of tries) {
    try {
      pc.setConfiguration({ ...current, iceServers: servers });
      return true;
    } catch (error) {
      console.warn("The peer connection refused the ICE list:", errorMessage(error));
    }
  }
  return false;
}

export function normalizeRemoteCandidate(payload: Record<string, unknown>): RTCIceCandidateInit {
  const present = (key: string) => payload[key] !== undefined && payload[key] !== null;
  const midKey = present("sdpMid") ? "sdpMid" : present("sdp_mid") ? "sdp_mid" : null;
  const indexKey = present("sdpMLineIndex") ? "sdpMLineIndex" : present("sdp_mline_index") ? "sdp_mline_index" : null;
  const init: RTCIceCandidateInit = { candidate: payload.candidate as string };
  init.sdpMid = midKey ? String(payload[midKey]) : null;
  init.sdpMLineIndex = indexKey ? Number(payload[indexKey]) : midKey ? null : 0;
  return init;
}
