import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { NativeContext } from "../native";
import { ApplicationRoot } from "../root/ApplicationRoot";
import { refuse, scriptedNative, type Handler } from "../testing/scriptedNative";

const perms = { keyboard_mouse: true, clipboard: false, file_transfer: true, system_keys: false, tunneling: false };
const session = (id: string, kind: string) => ({
  viewer_id: id, caller_name: `viewer ${id}`, auth_type: "pin", session_kind: kind, permissions: perms,
  connected: true, authenticated: true, started_at: 1,
});

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("remote_app_language_v1", "en");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
});

const settle = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

async function showBar(kind: string, setPermissions: Handler) {
  const s = scriptedNative({
    get_host_status: () => ({ running: true, signaling_connected: true, signal_url: "ws://localhost:3000/ws", sessions: [session("11112222", kind)], unattended_enabled: false, account_access: false }),
    get_permissions: () => ({ screen_recording: true, accessibility: true }),
    set_session_permissions: setPermissions,
    end_viewer_session: () => null,
  });
  render(
    <NativeContext.Provider value={s.native}>
      <I18nProvider>
        <ApplicationRoot />
      </I18nProvider>
    </NativeContext.Provider>,
  );
  await settle();
  return s;
}

const clipboardSwitch = () => screen.getByTitle(/^Pano Kopyala\/Yapıştır: /);

describe("host session bar", () => {
  it("a refused grant springs back with the notice", async () => {
    await showBar("files", refuse("VIEWER_DECISION"));
    expect(clipboardSwitch().getAttribute("title")).toBe("Pano Kopyala/Yapıştır: Kapalı");
    fireEvent.click(clipboardSwitch());
    await settle();
    expect(clipboardSwitch().getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByRole("alert").textContent).toContain("This decision belongs to the person at this computer");
  });

  it("an accepted change stays, and a files session leaves at once when ended", async () => {
    const s = await showBar("files", () => null);
    fireEvent.click(clipboardSwitch());
    await settle();
    expect(clipboardSwitch().getAttribute("title")).toBe("Pano Kopyala/Yapıştır: Açık");
    expect(s.calls.find((c) => c.name === "set_session_permissions")?.args).toEqual({
      viewerId: "11112222", permissions: { ...perms, clipboard: true },
    });
    fireEvent.click(screen.getByText("Bağlantıyı Kes"));
    await settle();
    expect(screen.queryByText("Bağlantıyı Kes")).toBeNull();
  });
});
