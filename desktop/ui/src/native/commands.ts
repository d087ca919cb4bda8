import type {
  DeviceIdentity,
  FileEntry,
  HelpArmAnswer,
  HostStatus,
  IceServer,
  LocalNetworkInfo,
  MonitorInfo,
  PermissionStatus,
  SessionInfo,
  SessionPermissions,
  SignalingStatus,
  TunnelInfo,
  WindowInfo,
} from "./types";

type None = Record<never, never>;

export interface HostStartArgs {
  signalUrl?: string | null;
  displayId?: number | null;
  windowId?: number | null;
  allowControl?: boolean | null;
  quality?: string | null;
}

/** Every native command: its camelCase arguments and its snake_case answer. */
export interface Commands {
  help_arm: { args: None; answer: HelpArmAnswer };
  rotate_pin: { args: None; answer: DeviceIdentity };
  help_disarm: { args: None; answer: null };
  get_windows: { args: None; answer: WindowInfo[] };
  tunnel_list: { args: None; answer: TunnelInfo[] };
  get_displays: { args: None; answer: MonitorInfo[] };
  log_ui_event: { args: { source: string; failed: boolean; message: string }; answer: null };
  list_sessions: { args: None; answer: SessionInfo[] };
  local_network: { args: None; answer: LocalNetworkInfo | null };
  tunnel_connect: { args: { args: Record<string, unknown> }; answer: TunnelInfo };
  get_host_status: { args: None; answer: HostStatus };
  get_permissions: { args: None; answer: PermissionStatus };
  get_local_roots: { args: None; answer: FileEntry[] };
  open_local_path: { args: { path: string }; answer: null };
  open_log_folder: { args: None; answer: null };
  respond_incoming: {
    args: { viewerId: string; accepted: boolean; permissions: SessionPermissions | null };
    answer: null;
  };
  send_call_signal: { args: { viewerId: string; data: unknown }; answer: null };
  log_update_event: { args: { failed: boolean; message: string }; answer: null };
  stop_host_session: { args: None; answer: null };
  tunnel_disconnect: { args: { sessionId: string }; answer: null };
  start_host_session: { args: { args: HostStartArgs }; answer: string };
  request_permission: { args: { kind: "screen_recording" | "accessibility" }; answer: PermissionStatus };
  end_viewer_session: { args: { viewerId: string }; answer: null };
  delete_local_entry: { args: { path: string }; answer: null };
  set_account_access: { args: { secret: string | null }; answer: null };
  request_ice_servers: { args: { viewerId?: string | null }; answer: IceServer[] };
  get_local_file_size: { args: { path: string }; answer: number };
  get_device_identity: { args: None; answer: DeviceIdentity };
  read_local_directory: { args: { path?: string | null }; answer: unknown };
  list_local_directory: { args: { path?: string | null }; answer: unknown };
  get_signaling_status: { args: None; answer: SignalingStatus };
  read_local_file_chunk: { args: { path: string; offset: number; length: number }; answer: unknown };
  resume_account_access: { args: None; answer: boolean };
  write_local_file_chunk: {
    args: { path: string; dataBase64: string; append: boolean };
    answer: number;
  };
  create_local_directory: { args: { path: string }; answer: null };
  get_available_displays: { args: None; answer: MonitorInfo[] };
  set_unattended_password: { args: { password: string | null }; answer: null };
  set_session_permissions: {
    args: { viewerId: string; permissions: SessionPermissions };
    answer: null;
  };
  viewer_pressed_recently: { args: None; answer: boolean };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandAnswer<K extends CommandName> = Commands[K]["answer"];

/** The names the native dispatcher knows, for checks that a name was not mistyped. */
export const commandNames: readonly CommandName[] = [
  "help_arm", "rotate_pin", "help_disarm", "get_windows", "tunnel_list", "get_displays",
  "log_ui_event", "list_sessions", "local_network", "tunnel_connect", "get_host_status",
  "get_permissions", "get_local_roots", "open_local_path", "open_log_folder", "respond_incoming",
  "send_call_signal", "log_update_event", "stop_host_session", "tunnel_disconnect",
  "start_host_session", "request_permission", "end_viewer_session", "delete_local_entry",
  "set_account_access", "request_ice_servers", "get_local_file_size", "get_device_identity",
  "read_local_directory", "list_local_directory", "get_signaling_status",
  "read_local_file_chunk", "resume_account_access", "write_local_file_chunk",
  "create_local_directory", "get_available_displays", "set_unattended_password",
  "set_session_permissions", "viewer_pressed_recently",
];
