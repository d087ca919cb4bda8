import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { createNative, NativeContext, type Native } from "../native";
import { scriptedNative, type Handler } from "../testing/scriptedNative";
import { ApplicationRoot } from "./ApplicationRoot";

const identity = { device_id: "123 456 789", pin: "abc234", hostname: "desk", platform: "linux" };
const perms = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false };
const status = (sessions: unknown[] = []) => ({
  running: true, signaling_connected: true, signal_url: "ws://localhost:3000/ws", sessions,
  unattended_enabled: false, account_access: false,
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
  document.documentElement.removeAttribute("data-being-viewed");
});

const settle = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

function host(handlers: Record<string, Handler> = {}) {
  return scriptedNative({
    get_device_identity: () => identity,
    get_displays: () => [
      { id: 1, name: "A", width: 800, height: 600, scale_factor: 1, is_primary: false },
      { id: 2, name: "B (Primary)", width: 800, height: 600, scale_factor: 1, is_primary: true },
    ],
    get_signaling_status: () => ({ running: true, port: 3000, ws_url: "ws://localhost:3000/ws", lan_ws_url: "ws://10.0.0.2:3000/ws", local_ip: "10.0.0.2" }),
    get_host_status: () => status(),
    get_permissions: () => ({ screen_recording: true, accessibility: true }),
    start_host_session: () => "Host session updated",
    "plugin:deep-link|get_current": () => null,
    "plugin:window|is_maximized": () => false,
    "plugin:window|set_focus": () => null,
    "plugin:updater|check": () => null,
    viewer_pressed_recently: () => false,
    respond_incoming: () => null,
    end_viewer_session: () => null,
    ...handlers,
  });
}

function show(native: Native) {
  return render(
    <StrictMode>
      <NativeContext.Provider value={native}>
        <I18nProvider>
          <ApplicationRoot />
        </I18nProvider>
      </NativeContext.Provider>
    </StrictMode>,
  );
}

describe("application root inside the program", () => {
  const displays = [
    { id: 1, name: "A", width: 800, height: 600, scale_factor: 1, is_primary: false },
    { id: 2, name: "B (Primary)", width: 800, height: 600, scale_factor: 1, is_primary: true },
  ];
  const later = <T,>(ms: number, value: T): Handler => () => new Promise((r) => setTimeout(() => r(value), ms));

  it("shows the ID and PIN; with the identity first the display choice updates the host once", async () => {
    const s = host({ get_displays: later(50, displays) });
    show(s.native);
    await settle();
    expect(screen.getByTestId("home-id").textContent).toBe("123 456 789");
    expect(screen.getByTestId("home-pin").textContent).toBe("abc234");
    expect(s.names()).not.toContain("start_host_session");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(50);
    });
    const starts = s.calls.filter((c) => c.name === "start_host_session");
    expect(starts.map((c) => c.args)).toEqual([
      { args: { signalUrl: "ws://localhost:3000/ws", displayId: 2, windowId: null, allowControl: true } },
    ]);
    expect(screen.getByText("ws://10.0.0.2:3000/ws")).toBeTruthy();
  });

  it("without a stored URL a restart keeps the URL the host runs with, also before its status came", async () => {
    const own = { ...status(), signal_url: "ws://127.0.0.1:5000/ws" };
    const s = host({ get_displays: later(50, displays), get_host_status: later(200, own) });
    show(s.native);
    await settle();
    for (const ms of [50, 1000]) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
    }
    const starts = s.calls.filter((c) => c.name === "start_host_session");
    expect(starts.map((c) => c.args)).toEqual([
      { args: { signalUrl: "ws://127.0.0.1:5000/ws", displayId: 2, windowId: null, allowControl: true } },
    ]);
  });

  it("with the displays first nothing restarts for the display", async () => {
    const s = host({ get_device_identity: later(50, identity) });
    show(s.native);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3100);
    });
    expect(screen.getByTestId("home-id").textContent).toBe("123 456 789");
    expect(s.names()).not.toContain("start_host_session");
  });

  it("with the displays first, a stored URL the host does not run moves hosting there once", async () => {
    localStorage.setItem("remote_signal_url", "ws://127.0.0.1:4000/ws");
    let url = "ws://localhost:3000/ws";
    const s = host({
      get_device_identity: later(50, identity),
      get_host_status: () => ({ ...status(), signal_url: url }),
      start_host_session: (a) => {
        url = (a.args as { signalUrl: string }).signalUrl;
        return "Host session started";
      },
    });
    show(s.native);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(s.calls.filter((c) => c.name === "start_host_session").map((c) => c.args)).toEqual([
      { args: { signalUrl: "ws://127.0.0.1:4000/ws", displayId: 2, windowId: null, allowControl: true } },
    ]);
    expect(screen.getByText("127.0.0.1:4000")).toBeTruthy();
  });

  it("a display choice before the first host status keeps the running host's URL, not the build's default", async () => {
    const s = host({
      get_host_status: later(100, { ...status(), signal_url: "ws://10.0.0.9:3000/ws" }),
      get_displays: later(50, displays),
    });
    show(s.native);
    for (const ms of [0, 50, 100]) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
    }
    const starts = s.calls.filter((c) => c.name === "start_host_session").map((c) => c.args);
    expect(starts).toHaveLength(1);
    expect((starts[0] as { args: { signalUrl: string } }).args.signalUrl).not.toBe("ws://localhost:3000/ws");
  });

  it("a double click on the top bar maximises, and the caption button says so", async () => {
    let maximized = false;
    const s = host({
      "plugin:window|is_maximized": () => maximized,
      "plugin:window|toggle_maximize": () => {
        maximized = !maximized;
        return null;
      },
      "plugin:window|start_dragging": () => null,
    });
    show(s.native);
    await settle();
    expect(screen.getByLabelText("Maximize")).toBeTruthy();
    fireEvent.doubleClick(document.querySelector(".top-bar .spacer")!);
    await settle();
    expect(maximized).toBe(true);
    expect(screen.getByLabelText("Restore Down")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Restore Down"));
    await settle();
    expect(maximized).toBe(false);
    expect(screen.getByLabelText("Maximize")).toBeTruthy();
  });

  it("asks the host status every 3 s", async () => {
    const s = host();
    show(s.native);
    await settle();
    const count = () => s.names().filter((n) => n === "get_host_status").length;
    const before = count();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(count()).toBe(before + 1);
  });

  it("a request asks with its rights; the chosen preset and switches are what is sent", async () => {
    const s = host();
    show(s.native);
    await settle();
    act(() => s.emit("host://incoming", { viewer_id: "987654321", caller_name: "Ada", auth_type: "prompt", session_kind: "desktop", default_permissions: perms }));
    expect(screen.getByText("Ada")).toBeTruthy();
    expect(screen.getByText("Connection Type: desktop • No code")).toBeTruthy();
    expect(screen.getByText("ID: 987654321")).toBeTruthy();
    fireEvent.click(screen.getByText("Standart"));
    await settle();
    fireEvent.click(screen.getByLabelText("Pano Senkronizasyonu"));
    await settle();
    fireEvent.click(screen.getByText("Accept"));
    await settle();
    expect(s.names().filter((n) => n === "viewer_pressed_recently")).toHaveLength(1);
    expect(s.calls.find((c) => c.name === "respond_incoming")?.args).toEqual({
      viewerId: "987654321", accepted: true,
      permissions: { keyboard_mouse: true, clipboard: false, file_transfer: true, system_keys: false, tunneling: false },
    });
    expect(screen.queryByText("Connection Type: desktop • No code")).toBeNull();
  });

  it("a connected desktop viewer locks the window until its session ends", async () => {
    const s = host();
    show(s.native);
    await settle();
    const session = { viewer_id: "555666777", caller_name: "Ada", auth_type: "prompt", session_kind: "desktop", permissions: perms, connected: true, authenticated: true, started_at: 1 };
    act(() => s.emit("host://session-connected", session));
    expect(screen.getByText("This computer is being controlled remotely")).toBeTruthy();
    expect(screen.getByText("Connected: Ada")).toBeTruthy();
    expect(document.querySelector(".app-shell")?.classList.contains("remote-locked")).toBe(true);
    expect(document.documentElement.hasAttribute("data-being-viewed")).toBe(true);
    fireEvent.click(screen.getByText("End the session"));
    await settle();
    expect(s.calls.filter((c) => c.name === "end_viewer_session").map((c) => c.args)).toEqual([{ viewerId: "555666777" }]);
    act(() => s.emit("host://session-ended", { viewer_id: "555666777", reason: "Ended by host" }));
    expect(screen.queryByText("This computer is being controlled remotely")).toBeNull();
    expect(document.documentElement.hasAttribute("data-being-viewed")).toBe(false);
  });

  it("a first-aid deep link opens the answer screen", async () => {
    const s = host({ "plugin:deep-link|get_current": () => ["https://x.test/", "quorvane://help/abcdefgh"] });
    show(s.native);
    await settle();
    expect(screen.getByRole("dialog", { name: "Remote help" })).toBeTruthy();
  });

  it("stops every listener when it ends, also one registered after it ended", async () => {
    const stopped: string[] = [];
    let release: (() => void) | undefined;
    const gate = new Promise<void>((r) => (release = r));
    const native = createNative({
      invoke: async (name) => {
        if (name === "get_device_identity") return identity;
        throw "no";
      },
      listen: async (event) => {
        await gate;
        return () => stopped.push(event);
      },
    });
    const view = show(native);
    view.unmount();
    release!();
    await settle();
    // StrictMode mounts twice; every registration of both mounts is stopped.
    expect(stopped.length).toBe(18);
  });
});

describe("application root in a browser", () => {
  it("starts with identity and host status unknown, amber, no banners and no hosting", async () => {
    show(createNative(undefined));
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(screen.getByTestId("home-id").textContent).toBe("··· ··· ···");
    expect(document.querySelector(".indicator.amber")).toBeTruthy();
    expect(document.querySelector(".permission-banner")).toBeNull();
    expect(screen.getByLabelText("Maximize")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Maximize"));
    expect(screen.getByLabelText("Restore Down")).toBeTruthy();
  });

  it("the language menu changes every text at once", async () => {
    show(createNative(undefined));
    await settle();
    fireEvent.change(screen.getByLabelText("Change Interface Language / Arayüz Dili Değiştir"), { target: { value: "de" } });
    expect(screen.getByText("Dieser Computer")).toBeTruthy();
    expect(localStorage.getItem("remote_app_language_v1")).toBe("de");
  });
});
