// The account inside the application root: the sidebar button, the access switch, and the remote
// lock's "turn off" that also ends account access.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { NativeContext } from "../native";
import { ApplicationRoot } from "../root/ApplicationRoot";
import { scriptedNative } from "../testing/scriptedNative";

const identity = { device_id: "123 456 789", pin: "abc234", hostname: "desk", platform: "linux" };
const perms = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false };

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("remote_app_language_v1", "en");
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.stubGlobal("fetch", vi.fn(() => new Promise(() => {})));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  localStorage.clear();
});

const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
});

function start() {
  const s = scriptedNative({
    get_device_identity: () => identity,
    get_displays: () => [],
    get_host_status: () => ({ running: true, signaling_connected: true, signal_url: "ws://localhost:3000/ws", sessions: [], unattended_enabled: false, account_access: false }),
    get_permissions: () => ({ screen_recording: true, accessibility: true }),
    start_host_session: () => "ok",
    "plugin:deep-link|get_current": () => null,
    "plugin:window|is_maximized": () => false,
    "plugin:updater|check": () => null,
    viewer_pressed_recently: () => false,
    end_viewer_session: () => null,
    set_account_access: () => null,
    resume_account_access: () => true,
  });
  render(<NativeContext.Provider value={s.native}><I18nProvider><ApplicationRoot /></I18nProvider></NativeContext.Provider>);
  return s;
}

describe("the account in the root", () => {
  it("a guest sees Sign in, and the button opens the account dialog", async () => {
    start();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Guest User/ }));
    expect(screen.getByRole("dialog", { name: "Account" })).toBeTruthy();
  });

  it("the remote lock's turn-off also switches account access off", async () => {
    // An older record: the token in plain, which moves out of the record when read.
    localStorage.setItem("remote_user_v2", JSON.stringify({ name: "Ada", email: "ada@example.test", isLoggedIn: true, token: "tok-1", apiBase: "http://localhost:3000" }));
    const s = start();
    await settle();
    expect(localStorage.getItem("remote_user_v2")).not.toContain("tok-1");
    expect(screen.getByRole("button", { name: /AD/ })).toBeTruthy();
    expect(screen.getByText("Account access starts once your sign-in is confirmed")).toBeTruthy();

    const session = { viewer_id: "555666777", caller_name: "Eve", auth_type: "account", session_kind: "desktop", permissions: perms, connected: true, authenticated: true, started_at: 1 };
    act(() => s.emit("host://session-connected", session));
    fireEvent.click(screen.getByText("End it and turn off unattended access"));
    await settle();
    expect(s.calls.filter((c) => c.name === "end_viewer_session").map((c) => c.args)).toEqual([{ viewerId: "555666777" }]);
    expect(s.calls.filter((c) => c.name === "set_account_access").map((c) => c.args)).toEqual([{ secret: null }]);
    expect(s.names()).not.toContain("set_unattended_password");
    expect(localStorage.getItem("remote_account_access_v1")).toBe("off");
  });
});
