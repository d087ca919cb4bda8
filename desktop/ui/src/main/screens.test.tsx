// The main window's screens inside the root with a scripted program.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { NativeContext } from "../native";
import { ApplicationRoot } from "../root/ApplicationRoot";
import { scriptedNative } from "../testing/scriptedNative";

const identity = { device_id: "123 456 789", pin: "abc234", hostname: "desk", platform: "linux" };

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

async function start() {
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
  });
  render(<NativeContext.Provider value={s.native}><I18nProvider><ApplicationRoot /></I18nProvider></NativeContext.Provider>);
  await settle();
  return s;
}

const nav = (name: string) => fireEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: new RegExp(`^${name}`) }));
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe("the main window", () => {
  it("adds devices to the book, finds them, and counts them in the sidebar", async () => {
    await start();
    expect(screen.getByText("Henüz Kayıtlı Cihaz Yok")).toBeTruthy();
    fireEvent.click(screen.getByText("Cihaz Ekle"));
    const add = screen.getByRole("dialog", { name: "Add Device to Address Book" });
    type(within(add).getByPlaceholderText("e.g. Office Mac Studio"), "  Lab box ");
    type(within(add).getByPlaceholderText("e.g. 482 910 374"), "987654321");
    fireEvent.change(within(add).getByDisplayValue("macOS"), { target: { value: "linux" } });
    fireEvent.click(within(add).getByText("Save Device"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getAllByTestId("home-card")).toHaveLength(1);

    nav("Address Book");
    expect(screen.getByText("1 devices")).toBeTruthy();
    const thisPc = screen.getByRole("button", { name: "Add This Computer" });
    fireEvent.click(thisPc);
    expect(screen.getByRole("button", { name: "✓ This PC Registered" }).hasAttribute("disabled")).toBe(true);
    expect(within(screen.getByRole("navigation")).getByRole("button", { name: /^Address Book/ }).textContent).toContain("2");
    expect(within(screen.getByRole("navigation")).getByRole("button", { name: /^Favorites/ }).textContent).toContain("1");

    type(screen.getByPlaceholderText("Search address book..."), "LAB");
    expect(screen.getAllByTestId("book-card")).toHaveLength(1);
    fireEvent.click(screen.getByRole("tab", { name: /Favorites/ }));
    expect(screen.getByText("No connections match your filter")).toBeTruthy();
    type(screen.getByPlaceholderText("Search address book..."), "");
    expect(screen.getAllByTestId("book-card")).toHaveLength(1);
    expect(screen.getByText("desk")).toBeTruthy();

    fireEvent.click(screen.getByText("Machine Details"));
    const details = screen.getByRole("dialog", { name: "desk" });
    expect(within(details).getByText("Nothing saved, the device will ask")).toBeTruthy();
    expect(within(details).getByText("Not connected yet")).toBeTruthy();
    fireEvent.click(within(details).getByText("Delete"));
    expect(screen.getByText("No connections match your filter")).toBeTruthy();
  });

  it("quick connect groups the typed ID and refuses a blank one", async () => {
    await start();
    nav("Quick Connect");
    const id = screen.getByPlaceholderText("492 819 023") as HTMLInputElement;
    type(id, "12-34 5678 9012");
    expect(id.value).toBe("123 456 789");
    type(id, "  ");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(screen.getByRole("alert").textContent).toBe("Please enter a valid remote address or ID");
    fireEvent.click(screen.getByRole("tab", { name: "Address Book" }));
    expect((screen.getByPlaceholderText("Search machine name...") as HTMLInputElement).value).toBe("");
  });

  it("history, the file screen without a session, and a first-aid link that needs a sign-in", async () => {
    await start();
    nav("History");
    expect(screen.getByText("No session history")).toBeTruthy();
    nav("File Transfer");
    fireEvent.click(screen.getByText("Connect to Remote"));
    expect(screen.getByText("Quick Connect", { selector: "h1" })).toBeTruthy();
    nav("Home");
    fireEvent.click(screen.getByText("First-aid link"));
    expect(screen.getByRole("dialog", { name: "Account" })).toBeTruthy();
  });
});
