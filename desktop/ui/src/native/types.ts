// Records the native side answers and emits, with its snake_case keys.

export interface SessionPermissions {
  keyboard_mouse: boolean;
  clipboard: boolean;
  file_transfer: boolean;
  system_keys: boolean;
  tunneling: boolean;
}

export interface DeviceIdentity {
  device_id: string;
  pin: string;
  hostname: string;
  platform: string;
}

export interface HelpArmAnswer {
  device_id: string;
  device_key: string;
  secret: string;
  hostname: string;
}

export interface MonitorInfo {
  id: number;
  name: string;
  width: number;
  height: number;
  scale_factor: number;
  is_primary: boolean;
}

export interface WindowInfo {
  id: number;
  title: string;
  app_name: string;
  width: number;
  height: number;
}

export type AuthType = "pin" | "unattended" | "help" | "account" | "prompt" | (string & {});
export type SessionKind = "desktop" | "tunnel" | "files" | (string & {});

export interface SessionInfo {
  viewer_id: string;
  caller_name: string;
  auth_type: AuthType;
  session_kind: SessionKind;
  permissions: SessionPermissions;
  connected: boolean;
  authenticated: boolean;
  started_at: number;
}

export interface HostStatus {
  running: boolean;
  signaling_connected: boolean;
  signal_url: string;
  sessions: SessionInfo[];
  unattended_enabled: boolean;
  account_access: boolean;
}

export interface PermissionStatus {
  screen_recording: boolean;
  accessibility: boolean;
}

export interface SignalingStatus {
  running: boolean;
  port: number;
  ws_url: string;
  lan_ws_url: string;
  local_ip: string;
}

export interface LocalNetworkInfo {
  interface: string | null;
  kind: string | null;
  wifiActive: boolean;
  wifiChannel: number | null;
  awdlActive: boolean;
}

/** Payload of "host://incoming" and "host://auto-accepted". */
export interface IncomingRequest {
  viewer_id: string;
  caller_name: string;
  auth_type: AuthType;
  session_kind: SessionKind;
  default_permissions: SessionPermissions;
}

export interface SessionEnded {
  viewer_id: string;
  reason: string;
}

export interface CallSignalEvent {
  viewer_id: string;
  data: unknown;
}

export interface IceServer {
  urls: string[];
  username?: string | null;
  credential?: string | null;
}

export interface FileEntry {
  name: string;
  path: string;
  size: number;
  is_dir: boolean;
  modified_at: number;
  readonly: boolean;
}

export interface TunnelInfo {
  [key: string]: unknown;
}

/** The updater plug-in's answer to a check, under the names the shell writes. */
export interface UpdateInfo {
  available: boolean;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}
