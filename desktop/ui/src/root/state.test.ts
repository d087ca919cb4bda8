import { describe, expect, it } from "vitest";
import { lookup } from "../i18n/catalogue";
import type { TextKey } from "../i18n/keys";
import type { IncomingRequest, SessionInfo } from "../native";
import {
  initialRootState,
  onlineText,
  pendingReducer,
  reconnectingText,
  rootReducer,
  type HostEventName,
  type RootState,
} from "./state";

const t = (key: TextKey) => lookup("en", key);
const perms = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false };
const request = (id: string, name = "Ada") => ({
  viewer_id: id, caller_name: name, auth_type: "prompt", session_kind: "desktop", default_permissions: perms,
});
const session = (id: string, extra: Partial<SessionInfo> = {}): SessionInfo => ({
  viewer_id: id, caller_name: "Ada", auth_type: "pin", session_kind: "desktop", permissions: perms,
  connected: false, authenticated: true, started_at: 1, ...extra,
});
const hostStatus = { running: true, signaling_connected: false, signal_url: "ws://x/ws", sessions: [], unattended_enabled: false, account_access: false };

/** The root's state and the waiting requests, each after the same events. */
interface Both {
  root: RootState;
  pending: IncomingRequest[];
}
const start: Both = { root: initialRootState, pending: [] };

function run(events: Array<[HostEventName, unknown]>, from: Both = start): Both {
  return events.reduce((s, [event, payload]) => {
    const action = { type: "hostEvent", event, payload, t } as const;
    return { root: rootReducer(s.root, action), pending: pendingReducer(s.pending, action) };
  }, from);
}
const flat = (s: Both) => ({ ...s.root, pending: s.pending });

describe("root reducer on host events", () => {
  it.each<[string, Array<[HostEventName, unknown]>, Partial<ReturnType<typeof flat>>]>([
    ["a request is queued with its status", [["host://incoming", request("1")]],
      { pending: [request("1")], statusMessage: "Incoming request from Ada" }],
    ["the same viewer twice gives one request", [["host://incoming", request("1")], ["host://incoming", request("1", "Bob")]],
      { pending: [request("1")] }],
    ["two viewers wait in order", [["host://incoming", request("1")], ["host://incoming", request("2")]],
      { pending: [request("1"), request("2")] }],
    ["an expired request leaves", [["host://incoming", request("1")], ["host://incoming", request("2")], ["host://incoming-expired", "1"]],
      { pending: [request("2")] }],
    ["auto-acceptance only tells", [["host://auto-accepted", { ...request("1"), auth_type: "pin" }]],
      { pending: [], statusMessage: "Authenticated connection accepted: Ada (pin)" }],
    ["a started session is appended without status", [["host://session-started", session("1")]],
      { sessions: [session("1")], statusMessage: "Ready" }],
    ["connected replaces it in place", [["host://session-started", session("1")], ["host://session-started", session("2")], ["host://session-connected", session("1", { connected: true })]],
      { sessions: [session("1", { connected: true }), session("2")], statusMessage: "Remote session connected: Ada" }],
    ["an ended session takes its pending request along", [["host://incoming", request("1")], ["host://session-started", session("1")], ["host://session-ended", { viewer_id: "1", reason: "Ended by host" }]],
      { sessions: [], pending: [], statusMessage: "Remote session ended (Ended by host)" }],
    ["signaling before any host status only tells", [["host://signaling", true]],
      { hostStatus: null, statusMessage: onlineText }],
    ["registered tells online", [["host://signaling", false], ["host://registered", "123456789"]],
      { statusMessage: onlineText }],
  ])("%s", (_, events, expected) => {
    expect(flat(run(events))).toMatchObject(expected);
  });

  it("a request's late status replaces only the status it was taken over", () => {
    const incoming = (statusWas: string) =>
      rootReducer(initialRootState, { type: "hostEvent", event: "host://incoming", payload: request("1"), t, statusWas });
    expect(incoming("Ready").statusMessage).toBe("Incoming request from Ada");
    expect(incoming("Remote session ended (x)")).toBe(initialRootState);
  });

  it("signaling changes a known host status", () => {
    const known = { ...start, root: rootReducer(initialRootState, { type: "hostStatus", status: hostStatus }) };
    const s = run([["host://signaling", true]], known);
    expect(s.root.hostStatus?.signaling_connected).toBe(true);
    expect(run([["host://signaling", false]], s).root).toMatchObject({
      hostStatus: { signaling_connected: false }, statusMessage: reconnectingText,
    });
  });

  it.each<[HostEventName, unknown]>([
    ["host://incoming", { viewer_id: 5, caller_name: "x", auth_type: "pin", session_kind: "desktop" }],
    ["host://incoming", { caller_name: "x" }],
    ["host://incoming", null],
    ["host://auto-accepted", "text"],
    ["host://incoming-expired", { viewer_id: "1" }],
    ["host://session-started", { ...session("9"), permissions: { keyboard_mouse: true } }],
    ["host://session-connected", { ...session("9"), connected: "yes" }],
    ["host://session-ended", { reason: "x" }],
    ["host://signaling", "true"],
  ])("a bad %s payload changes nothing", (event, payload) => {
    const before = run([["host://incoming", request("1")], ["host://session-started", session("1")]]);
    const after = run([[event, payload]], before);
    expect(after.root).toBe(before.root);
    expect(after.pending).toBe(before.pending);
  });
});

describe("root reducer on answers", () => {
  it.each([
    ["the primary display", [{ id: 1, name: "A", width: 1, height: 1, is_primary: false }, { id: 2, name: "B", width: 1, height: 1, is_primary: true }], 2],
    ["else the first", [{ id: 7, name: "A", width: 1, height: 1, is_primary: false }], 7],
    ["nothing when empty", [], 0],
    ["nothing from a bad answer", "oops", 0],
  ])("display choice: %s", (_, displays, selected) => {
    expect(rootReducer(initialRootState, { type: "displays", displays }).selectedDisplay).toBe(selected);
  });

  it("host status replaces the session list", () => {
    const s = rootReducer(run([["host://session-started", session("1")]]).root, {
      type: "hostStatus", status: { ...hostStatus, sessions: [session("2")] },
    });
    expect(s.sessions.map((x) => x.viewer_id)).toEqual(["2"]);
  });

  it("keeps only the settings sub-tabs it knows", () => {
    const s = rootReducer(initialRootState, { type: "navigate", tab: "settings", subTab: "security" });
    expect(s).toMatchObject({ activeTab: "settings", initialSubTab: "security" });
    expect(rootReducer(s, { type: "navigate", tab: "settings", subTab: "bogus" }).initialSubTab).toBe("security");
  });
});
