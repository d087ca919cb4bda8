import { beforeEach, describe, expect, it, vi } from "vitest";
import { refuse, scriptedNative, type Handler } from "../testing/scriptedNative";
import {
  captionButtonsShown,
  checkPermissionsAtStart,
  permissionBanners,
  refreshHostStatus,
  rotatePin,
  startHosting,
  windowStateNote,
} from "./actions";
import type { RootAction } from "./state";

const identity = (pin: string) => ({ device_id: "123 456 789", pin, hostname: "pc", platform: "linux" });
const granted = { screen_recording: true, accessibility: true };

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

function record() {
  const actions: RootAction[] = [];
  return { actions, dispatch: (a: RootAction) => actions.push(a) };
}

describe("renewing the PIN", () => {
  it.each<[string, Handler, string[], string | null]>([
    ["success shows the new PIN", () => identity("new"), ["rotate_pin"], "new"],
    ["a viewer's press keeps the PIN and shows the notice", refuse("VIEWER_DECISION"), ["rotate_pin"], null],
    ["a failed restart reads the saved PIN again", refuse("A session PIN is required"), ["rotate_pin", "get_device_identity"], "saved"],
  ])("%s", async (_, handler, names, pin) => {
    const s = scriptedNative({ rotate_pin: handler, get_device_identity: () => identity("saved") });
    const { actions, dispatch } = record();
    const notice = vi.fn();
    await rotatePin(s.native, dispatch, notice);
    expect(s.names()).toEqual(names);
    const shown = actions.filter((a) => a.type === "identity").map((a) => (a as { identity: { pin: string } }).identity.pin);
    expect(shown).toEqual(pin ? [pin] : []);
    expect(notice).toHaveBeenCalledTimes(pin === null ? 1 : 0);
  });
});

describe("hosting and status", () => {
  it("startHosting sends the one args record, then refreshes", async () => {
    const s = scriptedNative({ start_host_session: () => "Host session updated", get_host_status: () => null, get_permissions: () => granted });
    await startHosting(s.native, record().dispatch, "wss://relay.test/ws", 2);
    expect(s.calls[0]).toEqual({
      name: "start_host_session",
      args: { args: { signalUrl: "wss://relay.test/ws", displayId: 2, windowId: null, allowControl: true } },
    });
    expect(s.names()).toEqual(["start_host_session", "get_host_status", "get_permissions"]);
  });

  it("a failed start says so and refreshes nothing", async () => {
    const s = scriptedNative({ start_host_session: refuse("Device ID must have at least 6 digits") });
    const { actions, dispatch } = record();
    await startHosting(s.native, dispatch, "ws://x/ws", 0);
    expect(actions).toEqual([{ type: "status", text: "Host error: Device ID must have at least 6 digits" }]);
    expect(s.names()).toEqual(["start_host_session"]);
  });

  it("outside the program the host status stays unknown and no banner shows", async () => {
    const s = scriptedNative({});
    const { actions, dispatch } = record();
    await refreshHostStatus(s.native, dispatch);
    expect(actions).toEqual([{ type: "permissionStatus", status: granted }]);
  });
});

describe("permission banners", () => {
  it("asks for each missing permission in turn and shows what is still missing", async () => {
    const s = scriptedNative({
      get_permissions: () => ({ screen_recording: false, accessibility: false }),
      request_permission: () => ({ screen_recording: true, accessibility: false }),
    });
    const { actions, dispatch } = record();
    await checkPermissionsAtStart(s.native, dispatch);
    expect(s.calls.map((c) => c.args.kind ?? c.name)).toEqual(["get_permissions", "screen_recording", "accessibility"]);
    const last = actions.at(-1) as Extract<RootAction, { type: "permissionStatus" }>;
    expect(permissionBanners(last.status).map((b) => b.title)).toEqual(["perm.access_title"]);
  });

  it.each([
    [{ screen_recording: false, accessibility: true }, ["perm.screen_title"]],
    [{ screen_recording: true, accessibility: true }, []],
  ])("banners for %j", (status, titles) => {
    expect(permissionBanners(status).map((b) => b.title)).toEqual(titles);
  });

  it.each([
    [true, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", false, false],
    [true, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", true, true],
    [true, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", false, true],
    [true, "Mozilla/5.0 (X11; Linux x86_64)", false, true],
    [false, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", false, true],
  ])("inside=%s %s forced=%s shows caption buttons: %s", (inside, ua, forced, shown) => {
    expect(captionButtonsShown(inside, ua, forced)).toBe(shown);
  });

  it.each([
    [true, true, "window minimised"],
    [false, false, "window hidden"],
    [false, true, undefined],
  ])("minimised=%s visible=%s notes %j", async (min, vis, note) => {
    const s = scriptedNative({ "plugin:window|is_minimized": () => min, "plugin:window|is_visible": () => vis });
    expect(await windowStateNote(s.native)).toBe(note);
  });
});
