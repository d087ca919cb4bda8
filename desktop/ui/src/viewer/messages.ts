// The wire forms the viewer speaks: signaling frames with the server, control messages on the
// "control" channel, input events on "input". Every message is {"type", "payload"}.
import type { MonitorInfo, SessionPermissions, WindowInfo } from "../native/types";

/** An ICE server as received: `urls` may be one text or a list. */
export interface WireIceServer {
  urls: string | string[];
  username?: string | null;
  credential?: string | null;
}

export type AuthKind = "pin" | "unattended" | "help" | "account" | "prompt";

// Signaling messages the viewer writes.
export interface ConnectToHostPayload {
  target_id: string;
  pin: string;
  auth_kind: AuthKind;
  caller_name: string;
  session_kind: string;
  token?: string;
}

export interface IceCandidatePayload {
  target_id?: string;
  candidate: string;
  sdp_mid?: string | null;
  sdp_mline_index?: number | null;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
}

export type SignalingOut =
  | { type: "ConnectToHost"; payload: ConnectToHostPayload }
  | { type: "Answer"; payload: { target_id: string; sdp: string } }
  | { type: "IceCandidate"; payload: IceCandidatePayload }
  | { type: "EndSession"; payload: { target_id: string; reason: string } }
  | { type: "IceRequest"; payload: { target_id?: string } }
  | { type: "Ping" }
  | { type: "Pong" };

// Signaling messages the viewer reads; every field is optional since the peer may omit it.
export type SignalingIn =
  | { type: "ConnectionResponse"; payload: { viewer_id?: string; accepted?: boolean; reason?: string | null } }
  | { type: "Offer"; payload: { target_id?: string; sdp?: string; ice_servers?: unknown } }
  | { type: "IceCandidate"; payload: Partial<IceCandidatePayload> }
  | { type: "EndSession"; payload: { target_id?: string; reason?: string | null; code?: string | null } }
  | { type: "Error"; payload: { code?: string | null; message?: string | null } }
  | { type: "IceServers"; payload: { ice_servers?: unknown } }
  | { type: "Ping" }
  | { type: "Pong" };

/** Any parsed signaling frame: a JSON object with a text `type`. */
export interface SignalingMessage {
  type: string;
  payload?: unknown;
  [key: string]: unknown;
}

export interface QualityPresetWire {
  preset: "speed" | "balanced" | "quality" | (string & {});
}

export interface ViewerResolutionPayload {
  width: number;
  height: number;
  dpr: number;
  adapt: boolean;
}

// Control messages the viewer writes.
export type ControlOut =
  | { type: "AuthStart"; payload: { kind: AuthKind; x: string } }
  | { type: "AuthConfirm"; payload: { mac: string } }
  | { type: "ViewerCapabilities"; payload: { cursor: boolean; lossless?: true } }
  | { type: "SelectDisplay"; payload: { display_id: number } }
  | { type: "SelectWindow"; payload: { window_id: number } }
  | { type: "RefreshWindows"; payload: null }
  | { type: "QualityChange"; payload: { preset: QualityPresetWire; adaptive?: boolean } }
  | { type: "RequestKeyframe"; payload: null }
  | { type: "ViewerResolution"; payload: ViewerResolutionPayload }
  | { type: "StopSession"; payload: null }
  | { type: "CallSignal"; payload: { data: unknown } };

export interface HelloPayload {
  hostname?: string;
  platform?: string;
  displays?: MonitorInfo[];
  windows?: WindowInfo[];
  active_display?: number;
  active_window?: number | null;
  permissions?: SessionPermissions;
  stream_width?: number;
  stream_height?: number;
  [key: string]: unknown;
}

export interface SourceChangedPayload {
  active_display?: number;
  active_window?: number | null;
  stream_width?: number;
  stream_height?: number;
}

export interface CursorImage {
  png: string;
  width: number;
  height: number;
  hot_x: number;
  hot_y: number;
  scale: number;
}

/** What the host reports about its stream; the viewer reads these fields. */
export interface StreamStats {
  fps?: number;
  bitrate_kbps?: number;
  rtt_ms?: number;
  path_loss_percent?: number;
  receiver_loss_percent?: number;
  nack_packets?: number;
  keyframe_requests?: number;
  encoder_bitrate_kbps?: number;
  adaptive?: boolean;
  target_bitrate_kbps?: number;
  max_bitrate_kbps?: number;
  target_fps?: number;
  receiver_estimate_kbps?: number;
  receiver_rate_kbps?: number;
  queue_delay_ms?: number;
  avg_frame_bytes?: number;
  rate_reason?: "start" | "preset" | "loss" | "delay" | "receiver_estimate" | "recovery";
  video_error?: string;
  screen_still?: boolean;
  encoder_name?: string;
  lossless_kbps?: number;
  lossless_coverage_percent?: number;
}

// Control messages the viewer reads.
export type ControlIn =
  | { type: "AuthReply"; payload: { y?: string; mac?: string } }
  | { type: "AuthResult"; payload: { ok?: boolean; reason?: string | null } }
  | { type: "Hello"; payload: HelloPayload }
  | { type: "PermissionUpdate"; payload: { permissions?: SessionPermissions } }
  | { type: "SourceChanged"; payload: SourceChangedPayload }
  | { type: "WindowList"; payload: { windows?: WindowInfo[] } }
  | { type: "DisplayList"; payload: { displays?: MonitorInfo[] } }
  | { type: "Stats"; payload: StreamStats }
  | { type: "ResolutionStatus"; payload: { supported?: unknown; active?: unknown; reason?: unknown; scale?: unknown } }
  | { type: "ClipboardText"; payload: { text?: string } }
  | { type: "StopSession"; payload?: null }
  | { type: "CursorShape"; payload: { id?: number; keyword?: string; image?: CursorImage } }
  | { type: "CursorRef"; payload: { id?: number } }
  | { type: "CursorState"; payload: { visible?: boolean; embedded?: boolean; x?: number; y?: number; moved_by_host?: boolean } }
  | { type: "CallSignal"; payload: { data?: unknown } };

/** Any parsed control message. */
export interface ControlMessage {
  type: string;
  payload?: unknown;
}

export interface Modifiers {
  shift: boolean;
  ctrl: boolean;
  alt: boolean;
  meta: boolean;
}

export type MouseButton = "left" | "right" | "middle";

export type InputEvent =
  | { type: "MouseMove"; payload: { x: number; y: number; display_id: number } }
  | { type: "MouseDown"; payload: { button: MouseButton; x: number; y: number; display_id: number } }
  | { type: "MouseUp"; payload: { button: MouseButton; x: number; y: number; display_id: number } }
  | { type: "MouseWheel"; payload: { delta_x: number; delta_y: number } }
  | { type: "KeyDown"; payload: { key: string; code: string; modifiers: Modifiers } }
  | { type: "KeyUp"; payload: { key: string; code: string; modifiers: Modifiers } }
  | { type: "SpecialKey"; payload: { combo: string } }
  | { type: "ClipboardPaste"; payload: { text: string } };

export interface FileEntryWire {
  name: string;
  path: string;
  size: number;
  is_dir: boolean;
  modified_at: number;
  readonly: boolean;
}

/** A record field of a parsed message, or an empty record when it is no object. */
export function payloadOf(message: { payload?: unknown }): Record<string, unknown> {
  const p = message.payload;
  return p !== null && typeof p === "object" && !Array.isArray(p) ? (p as Record<string, unknown>) : {};
}

/** A text field, treating null and other types as absent. */
export function textField(record: Record<string, unknown>, key: string): string | undefined {
  const v = record[key];
  return typeof v === "string" ? v : undefined;
}
