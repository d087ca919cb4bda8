// The host's end of a call: one controller for the viewer of the first connected session, its
// signals carried by the native host on that session's control channel.
import type { Native, SessionInfo } from "../native";
import type { IceServerRecord } from "../viewer/constants";
import { iceServersOrDefault, normalizeIceServers } from "../viewer/ice";
import { CallController, type CallControllerOptions } from "./controller";

export const hostIceAnswerMs = 4_000;

/** The viewer the host's call belongs to: that of the first connected session. */
export function callViewer(sessions: readonly SessionInfo[]): SessionInfo | null {
  return sessions.find((s) => s.connected) ?? null;
}

/** The ICE list for the host's call: the native answer within 4 s, else the server's, else the built-in. */
export async function hostIceServers(
  native: Native,
  viewerId: string,
  signalUrl: string,
  timers: { setTimeout: typeof setTimeout; clearTimeout: typeof clearTimeout } = globalThis,
): Promise<IceServerRecord[]> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => {
    timer = timers.setTimeout(() => resolve(null), hostIceAnswerMs);
  });
  const asked = native.invoke("request_ice_servers", { viewerId }).then(
    (answer: unknown) => {
      const list = Array.isArray(answer) ? answer : (answer as { ice_servers?: unknown } | null)?.ice_servers;
      return normalizeIceServers(list);
    },
    () => [] as IceServerRecord[],
  );
  const list = await Promise.race([asked, late]);
  timers.clearTimeout(timer);
  return list && list.length > 0 ? list : iceServersOrDefault(signalUrl);
}

export function hostCallController(
  native: Native,
  viewerId: string,
  signalUrl: string,
  platform: Partial<CallControllerOptions> = {},
): CallController {
  return new CallController({
    ...platform,
    polite: false,
    send: (data) => void native.invoke("send_call_signal", { viewerId, data }).catch(() => undefined),
    getIceServers: () => hostIceServers(native, viewerId, signalUrl),
  });
}
