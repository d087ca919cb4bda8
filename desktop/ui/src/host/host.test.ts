import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionInfo } from "../native";
import { refuse, scriptedNative } from "../testing/scriptedNative";
import { confirmLocalAction, DecisionNotice } from "./decisions";
import {
  changeDialogRights,
  freshDialogRights,
  fromSessionPermissions,
  presets,
  toSessionPermissions,
  type DialogRights,
} from "./permissions";
import {
  answerRequest,
  barLine,
  barSession,
  endSession,
  flipSessionRight,
  isRemoteLocked,
  lockedNames,
  type RootOps,
} from "./sessions";

const allOn = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: true, tunneling: true };
const session = (id: string, extra: Partial<SessionInfo> = {}): SessionInfo => ({
  viewer_id: id, caller_name: "Ada", auth_type: "pin", session_kind: "desktop",
  permissions: { keyboard_mouse: true, clipboard: false, file_transfer: true, system_keys: false, tunneling: false },
  connected: true, authenticated: true, started_at: 1, ...extra,
});

function recordingOps() {
  const log: string[] = [];
  const ops: RootOps = {
    requestDone: (id) => log.push(`done ${id}`),
    setStatus: (t) => log.push(`status ${t}`),
    showNotice: () => log.push("notice"),
    setSessionPermissions: (id, p) => log.push(`perms ${id} ${JSON.stringify(p)}`),
    removeSession: (id) => log.push(`removed ${id}`),
  };
  return { log, ops };
}

describe("PermissionSet conversions", () => {
  it.each([
    ["desktop", false],
    ["files", false],
    ["tunnel", true],
  ])("a %s session gets tunneling %s whatever the switches", (kind, tunneling) => {
    expect(toSessionPermissions(presets.view_only.rights, kind).tunneling).toBe(tunneling);
    expect(toSessionPermissions(presets.full.rights, kind).tunneling).toBe(tunneling);
  });

  it("audio never reaches the native record and reads back as off", () => {
    const native = toSessionPermissions(presets.standard.rights, "desktop");
    expect(native).toEqual({ keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false });
    expect(fromSessionPermissions(allOn)).toEqual({
      allowKeyboardMouse: true, allowClipboard: true, allowAudio: false, allowFileTransfer: true, allowSystemKeys: true,
    });
  });
});

describe("the dialog's presets and switches", () => {
  const full: DialogRights = { preset: "full", rights: { ...presets.full.rights } };
  it.each<[string, DialogRights, Parameters<typeof changeDialogRights>[1], boolean]>([
    ["view_only from full", full, { preset: "view_only" }, false],
    ["full from view_only", freshDialogRights(), { preset: "full" }, true],
    ["a switch turned off", full, { right: "allowClipboard" }, false],
    ["a switch turned on", freshDialogRights(), { right: "allowClipboard" }, true],
    ["audio off then on is a grant", { preset: null, rights: { ...presets.view_only.rights, allowAudio: false } }, { right: "allowAudio" }, true],
  ])("%s asks the guard: %s", async (_, current, change, asks) => {
    const confirm = vi.fn(async () => true);
    await changeDialogRights(current, change, confirm);
    expect(confirm).toHaveBeenCalledTimes(asks ? 1 : 0);
  });

  it("a false answer changes nothing; a switch keeps the highlighted preset", async () => {
    const start = freshDialogRights();
    expect(await changeDialogRights(start, { preset: "full" }, async () => false)).toBe(start);
    const next = await changeDialogRights(start, { right: "allowClipboard" }, async () => true);
    expect(next).toEqual({ preset: "view_only", rights: { ...start.rights, allowClipboard: true } });
  });

  it("confirmLocalAction shows the notice after a viewer's press; a failed question counts as none", async () => {
    const notice = vi.fn();
    expect(await confirmLocalAction(scriptedNative({ viewer_pressed_recently: () => true }).native, notice)).toBe(false);
    expect(notice).toHaveBeenCalledOnce();
    expect(await confirmLocalAction(scriptedNative({}).native, notice)).toBe(true);
  });
});

describe("the notice", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it("shows for 4 s and a second showing restarts the time", () => {
    const seen: boolean[] = [];
    const notice = new DecisionNotice((v) => seen.push(v));
    notice.show();
    vi.advanceTimersByTime(3000);
    notice.show();
    vi.advanceTimersByTime(3999);
    expect(seen).toEqual([true, true]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([true, true, false]);
  });
});

describe("answering a request", () => {
  const request = { viewer_id: "42", caller_name: "Ada", auth_type: "prompt", session_kind: "tunnel", default_permissions: allOn };
  it.each([
    ["success", () => null, "answered", ["done 42", "status Incoming connection accepted"]],
    ["VIEWER_DECISION keeps it", refuse("VIEWER_DECISION"), "kept", ["notice"]],
    ["another failure drops it", refuse("Request already expired"), "dropped", ["done 42", "status Could not answer request: Request already expired"]],
  ] as const)("%s", async (_, handler, outcome, log) => {
    const s = scriptedNative({ respond_incoming: handler });
    const { log: seen, ops } = recordingOps();
    expect(await answerRequest(s.native, ops, request, true, presets.view_only.rights)).toBe(outcome);
    expect(seen).toEqual(log);
  });

  it("accepting sends the converted rights, rejecting sends null", async () => {
    const s = scriptedNative({ respond_incoming: () => null });
    const { ops } = recordingOps();
    await answerRequest(s.native, ops, request, true, presets.standard.rights);
    await answerRequest(s.native, ops, request, false, presets.standard.rights);
    expect(s.calls.map((c) => c.args)).toEqual([
      { viewerId: "42", accepted: true, permissions: { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: true } },
      { viewerId: "42", accepted: false, permissions: null },
    ]);
  });
});

describe("the session bar", () => {
  it("shows the new right at once and puts it back, with the notice, when refused", async () => {
    const s = scriptedNative({ set_session_permissions: refuse("VIEWER_DECISION") });
    const { log, ops } = recordingOps();
    const target = session("7");
    expect(await flipSessionRight(s.native, ops, target, "allowClipboard")).toBe(false);
    expect(log).toEqual([
      `perms 7 ${JSON.stringify({ ...target.permissions, clipboard: true })}`,
      `perms 7 ${JSON.stringify(target.permissions)}`,
      "notice",
      "status Permission update failed: VIEWER_DECISION",
    ]);
  });

  it("a tunnel session keeps tunneling; others never get it", async () => {
    const s = scriptedNative({ set_session_permissions: () => null });
    const { ops } = recordingOps();
    await flipSessionRight(s.native, ops, session("t", { session_kind: "tunnel", permissions: { ...allOn } }), "allowKeyboardMouse");
    await flipSessionRight(s.native, ops, session("d", { permissions: { ...allOn } }), "allowKeyboardMouse");
    expect(s.calls.map((c) => (c.args.permissions as { tunneling: boolean }).tunneling)).toEqual([true, false]);
  });

  it.each([
    ["files", ["removed f"]],
    ["tunnel", ["removed f"]],
    ["desktop", []],
  ])("ending a %s session from the bar", async (kind, log) => {
    const s = scriptedNative({ end_viewer_session: () => null });
    const { log: seen, ops } = recordingOps();
    await endSession(s.native, ops, session("f", { session_kind: kind }));
    expect(seen).toEqual(log);
  });

  it("shows the first connected session and counts the others", () => {
    const sessions = [session("1111111111", { connected: false }), session("2222222222", { session_kind: "files" })];
    expect(barSession(sessions)?.viewer_id).toBe("2222222222");
    expect(barLine(sessions, "viewers")).toBe("22222222 • files • +1 viewers");
    expect(barLine([session("333")], "viewers")).toBe("333 • desktop");
  });
});

describe("the remote lock", () => {
  it.each([
    ["a proven connected desktop viewer", [session("1")], true],
    ["not yet connected", [session("1", { connected: false })], false],
    ["not proven", [session("1", { authenticated: false })], false],
    ["a files session", [session("1", { session_kind: "files" })], false],
  ])("%s locks: %s", (_, sessions, locked) => {
    expect(isRemoteLocked(sessions)).toBe(locked);
  });

  it("names the locking viewers, by ID where they have no name", () => {
    expect(
      lockedNames([session("1", { caller_name: "Ada" }), session("123456789012", { caller_name: "" }), session("9", { session_kind: "tunnel" })]),
    ).toBe("Ada, 12345678");
  });
});
