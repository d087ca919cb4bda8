// The root's shared state and the pure reducer that turns answers and host events into it.
import type { ViewerSession } from "../viewer/session";
import type {
  DeviceIdentity,
  HostStatus,
  IncomingRequest,
  MonitorInfo,
  PermissionStatus,
  SessionInfo,
  SessionPermissions,
  SignalingStatus,
} from "../native";
import type { TextKey } from "../i18n/keys";
import type { UpdateInfo } from "../native/types";
import {
  readDisplays,
  readIdentity,
  readIncoming,
  readSessionEnded,
  readSessionInfo,
} from "./payloads";

export type Tab =
  | "home" | "connections" | "addressbook" | "quickconnect" | "history" | "files" | "vpn"
  | "settings" | "guide";

export type SettingsSubTab = "general" | "display" | "security" | "files" | "network";

export type UpdateState = "idle" | "installing" | "failed";

export interface RootState {
  activeTab: Tab;
  initialSubTab: SettingsSubTab;
  identity: DeviceIdentity | null;
  displays: MonitorInfo[];
  selectedDisplay: number;
  hostStatus: HostStatus | null;
  sessions: SessionInfo[];
  signalingStatus: SignalingStatus | null;
  statusMessage: string;
  permissionStatus: PermissionStatus;
  /** null: no first-aid screen; "": the screen in its paste state. */
  helpToken: string | null;
  updateOffer: UpdateInfo | null;
  updateState: UpdateState;
  /** The viewer session whose screen fills the window, with the name to show for it. */
  viewer: OpenViewer | null;
}

export interface OpenViewer {
  session: ViewerSession;
  remoteName: string;
}

export const initialRootState: RootState = {
  activeTab: "home",
  initialSubTab: "general",
  identity: null,
  displays: [],
  selectedDisplay: 0,
  hostStatus: null,
  sessions: [],
  signalingStatus: null,
  statusMessage: "Ready",
  permissionStatus: { screen_recording: true, accessibility: true },
  helpToken: null,
  viewer: null,
  updateOffer: null,
  updateState: "idle",
};

export const onlineText = "Online • Ready for remote connections";
export const reconnectingText = "Reconnecting to the Quorvane network...";

export type HostEventName =
  | "host://incoming"
  | "host://auto-accepted"
  | "host://incoming-expired"
  | "host://session-started"
  | "host://session-connected"
  | "host://session-ended"
  | "host://signaling"
  | "host://registered";

export type RootAction =
  | { type: "identity"; identity: unknown }
  | { type: "displays"; displays: unknown }
  | { type: "hostStatus"; status: HostStatus }
  | { type: "signalingStatus"; status: SignalingStatus }
  | { type: "permissionStatus"; status: PermissionStatus }
  | {
      type: "hostEvent";
      event: HostEventName;
      payload: unknown;
      t: (key: TextKey) => string;
      /** A request's status taken after its dialog is drawn: only over the status it replaced. */
      statusWas?: string;
    }
  | { type: "status"; text: string }
  | { type: "requestDone"; viewerId: string }
  | { type: "sessionPermissions"; viewerId: string; permissions: SessionPermissions }
  | { type: "sessionRemoved"; viewerId: string }
  | { type: "navigate"; tab: Tab; subTab?: string }
  | { type: "helpToken"; token: string | null }
  | { type: "viewer"; viewer: OpenViewer | null }
  | { type: "updateOffer"; offer: UpdateInfo | null }
  | { type: "updateState"; state: UpdateState };

const subTabs: readonly string[] = ["general", "display", "security", "files", "network"];

function upsert(sessions: SessionInfo[], info: SessionInfo): SessionInfo[] {
  const at = sessions.findIndex((s) => s.viewer_id === info.viewer_id);
  if (at < 0) return [...sessions, info];
  const next = sessions.slice();
  next[at] = info;
  return next;
}

function hostEvent(state: RootState, action: Extract<RootAction, { type: "hostEvent" }>): RootState {
  const { payload, t } = action;
  switch (action.event) {
    case "host://incoming": {
      const request = readIncoming(payload);
      if (!request || (action.statusWas !== undefined && action.statusWas !== state.statusMessage)) return state;
      return { ...state, statusMessage: `Incoming request from ${request.caller_name}` };
    }
    case "host://auto-accepted": {
      const request = readIncoming(payload);
      if (!request) return state;
      return {
        ...state,
        statusMessage: `${t("host.incoming_auto")}: ${request.caller_name} (${request.auth_type})`,
      };
    }
    case "host://incoming-expired":
      return state;
    case "host://session-started": {
      const info = readSessionInfo(payload);
      return info ? { ...state, sessions: upsert(state.sessions, info) } : state;
    }
    case "host://session-connected": {
      const info = readSessionInfo(payload);
      if (!info) return state;
      return {
        ...state,
        sessions: upsert(state.sessions, info),
        statusMessage: `${t("host.session_connected")}: ${info.caller_name}`,
      };
    }
    case "host://session-ended": {
      const ended = readSessionEnded(payload);
      if (!ended) return state;
      return {
        ...state,
        sessions: state.sessions.filter((s) => s.viewer_id !== ended.viewer_id),
        statusMessage: `${t("host.session_ended")} (${ended.reason})`,
      };
    }
    case "host://signaling": {
      if (typeof payload !== "boolean") return state;
      const statusMessage = payload ? onlineText : reconnectingText;
      if (!state.hostStatus) return { ...state, statusMessage };
      return { ...state, statusMessage, hostStatus: { ...state.hostStatus, signaling_connected: payload } };
    }
    case "host://registered":
      return { ...state, statusMessage: onlineText };
  }
}

/**
 * The requests waiting for an answer, in their order of arrival. They live apart from the root's
 * state so that a request is drawn with its dialog alone (see host/pendingRequests.ts).
 */
export function pendingReducer(pending: IncomingRequest[], action: RootAction): IncomingRequest[] {
  const without = (viewerId: string) =>
    pending.some((p) => p.viewer_id === viewerId) ? pending.filter((p) => p.viewer_id !== viewerId) : pending;
  if (action.type === "requestDone") return without(action.viewerId);
  if (action.type !== "hostEvent") return pending;
  switch (action.event) {
    case "host://incoming": {
      const request = readIncoming(action.payload);
      if (!request || pending.some((p) => p.viewer_id === request.viewer_id)) return pending;
      return [...pending, request];
    }
    case "host://incoming-expired":
      return typeof action.payload === "string" ? without(action.payload) : pending;
    case "host://session-ended": {
      const ended = readSessionEnded(action.payload);
      return ended ? without(ended.viewer_id) : pending;
    }
    default:
      return pending;
  }
}

export function rootReducer(state: RootState, action: RootAction): RootState {
  switch (action.type) {
    case "identity": {
      const identity = readIdentity(action.identity);
      return identity ? { ...state, identity } : state;
    }
    case "displays": {
      const displays = readDisplays(action.displays);
      const chosen = displays.find((d) => d.is_primary) ?? displays[0];
      return { ...state, displays, selectedDisplay: chosen ? chosen.id : state.selectedDisplay };
    }
    case "hostStatus":
      return { ...state, hostStatus: action.status, sessions: action.status.sessions };
    case "signalingStatus":
      return { ...state, signalingStatus: action.status };
    case "permissionStatus":
      return { ...state, permissionStatus: action.status };
    case "hostEvent":
      return hostEvent(state, action);
    case "status":
      return { ...state, statusMessage: action.text };
    case "requestDone":
      return state;
    case "sessionPermissions":
      return {
        ...state,
        sessions: state.sessions.map((s) =>
          s.viewer_id === action.viewerId ? { ...s, permissions: action.permissions } : s,
        ),
      };
    case "sessionRemoved":
      return { ...state, sessions: state.sessions.filter((s) => s.viewer_id !== action.viewerId) };
    case "navigate":
      return {
        ...state,
        activeTab: action.tab,
        initialSubTab:
          action.subTab !== undefined && subTabs.includes(action.subTab)
            ? (action.subTab as SettingsSubTab)
            : state.initialSubTab,
      };
    case "helpToken":
      return { ...state, helpToken: action.token };
    case "viewer":
      return { ...state, viewer: action.viewer };
    case "updateOffer":
      return { ...state, updateOffer: action.offer };
    case "updateState":
      return { ...state, updateState: action.state };
  }
}
