// Readers for what the native side sends: a payload with a missing or mistyped field reads as
// nothing, so that a bad event changes no state.
import type {
  DeviceIdentity,
  HostStatus,
  IncomingRequest,
  MonitorInfo,
  PermissionStatus,
  SessionEnded,
  SessionInfo,
  SessionPermissions,
  SignalingStatus,
} from "../native";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (o: Obj, k: string) => typeof o[k] === "string";
const bool = (o: Obj, k: string) => typeof o[k] === "boolean";
const num = (o: Obj, k: string) => typeof o[k] === "number" && Number.isFinite(o[k]);

const permissionKeys = ["keyboard_mouse", "clipboard", "file_transfer", "system_keys", "tunneling"] as const;

export function readPermissions(v: unknown): SessionPermissions | undefined {
  if (!isObj(v) || !permissionKeys.every((k) => bool(v, k))) return undefined;
  const p = v as unknown as SessionPermissions;
  return {
    keyboard_mouse: p.keyboard_mouse,
    clipboard: p.clipboard,
    file_transfer: p.file_transfer,
    system_keys: p.system_keys,
    tunneling: p.tunneling,
  };
}

export function readSessionInfo(v: unknown): SessionInfo | undefined {
  if (!isObj(v)) return undefined;
  if (!["viewer_id", "caller_name", "auth_type", "session_kind"].every((k) => str(v, k))) return undefined;
  if (!bool(v, "connected") || !bool(v, "authenticated")) return undefined;
  const permissions = readPermissions(v.permissions);
  if (!permissions || (v.viewer_id as string) === "") return undefined;
  return {
    viewer_id: v.viewer_id as string,
    caller_name: v.caller_name as string,
    auth_type: v.auth_type as string,
    session_kind: v.session_kind as string,
    permissions,
    connected: v.connected as boolean,
    authenticated: v.authenticated as boolean,
    started_at: num(v, "started_at") ? (v.started_at as number) : 0,
  };
}

export function readIncoming(v: unknown): IncomingRequest | undefined {
  if (!isObj(v)) return undefined;
  if (!["viewer_id", "caller_name", "auth_type", "session_kind"].every((k) => str(v, k))) return undefined;
  if ((v.viewer_id as string) === "") return undefined;
  const defaults = readPermissions(v.default_permissions);
  return {
    viewer_id: v.viewer_id as string,
    caller_name: v.caller_name as string,
    auth_type: v.auth_type as string,
    session_kind: v.session_kind as string,
    default_permissions: defaults ?? {
      keyboard_mouse: false,
      clipboard: false,
      file_transfer: false,
      system_keys: false,
      tunneling: false,
    },
  };
}

export function readSessionEnded(v: unknown): SessionEnded | undefined {
  if (!isObj(v) || !str(v, "viewer_id")) return undefined;
  return { viewer_id: v.viewer_id as string, reason: str(v, "reason") ? (v.reason as string) : "" };
}

export function readHostStatus(v: unknown): HostStatus | undefined {
  if (!isObj(v) || !bool(v, "running") || !bool(v, "signaling_connected") || !str(v, "signal_url")) {
    return undefined;
  }
  if (!Array.isArray(v.sessions)) return undefined;
  const sessions = v.sessions.map(readSessionInfo).filter((s): s is SessionInfo => s !== undefined);
  return {
    running: v.running as boolean,
    signaling_connected: v.signaling_connected as boolean,
    signal_url: v.signal_url as string,
    sessions,
    unattended_enabled: v.unattended_enabled === true,
    account_access: v.account_access === true,
  };
}

export function readIdentity(v: unknown): DeviceIdentity | undefined {
  if (!isObj(v) || !["device_id", "pin", "hostname", "platform"].every((k) => str(v, k))) return undefined;
  return {
    device_id: v.device_id as string,
    pin: v.pin as string,
    hostname: v.hostname as string,
    platform: v.platform as string,
  };
}

export function readDisplays(v: unknown): MonitorInfo[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (d): d is MonitorInfo => isObj(d) && num(d, "id") && str(d, "name") && num(d, "width") && num(d, "height"),
  ).map((d) => ({ ...d, is_primary: d.is_primary === true, scale_factor: num(d as unknown as Obj, "scale_factor") ? d.scale_factor : 1 }));
}

export function readSignalingStatus(v: unknown): SignalingStatus | undefined {
  if (!isObj(v) || !bool(v, "running") || !str(v, "ws_url") || !str(v, "lan_ws_url")) return undefined;
  return {
    running: v.running as boolean,
    port: num(v, "port") ? (v.port as number) : 3000,
    ws_url: v.ws_url as string,
    lan_ws_url: v.lan_ws_url as string,
    local_ip: str(v, "local_ip") ? (v.local_ip as string) : "",
  };
}

export function readPermissionStatus(v: unknown): PermissionStatus | undefined {
  if (!isObj(v) || !bool(v, "screen_recording") || !bool(v, "accessibility")) return undefined;
  return { screen_recording: v.screen_recording as boolean, accessibility: v.accessibility as boolean };
}
