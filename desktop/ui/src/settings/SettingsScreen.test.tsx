import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { NativeContext } from "../native";
import { ApplicationRoot } from "../root/ApplicationRoot";
import { refuse, scriptedNative, type Handler } from "../testing/scriptedNative";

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

async function security(setPassword: Handler) {
  const s = scriptedNative({
    get_device_identity: () => ({ device_id: "123 456 789", pin: "abc234", hostname: "desk", platform: "linux" }),
    get_displays: () => [],
    get_host_status: () => ({ running: true, signaling_connected: true, signal_url: "ws://localhost:3000/ws", sessions: [], unattended_enabled: false, account_access: false }),
    get_permissions: () => ({ screen_recording: true, accessibility: true }),
    "plugin:autostart|is_enabled": () => false,
    set_unattended_password: setPassword,
  });
  render(
    <NativeContext.Provider value={s.native}>
      <I18nProvider>
        <ApplicationRoot />
      </I18nProvider>
    </NativeContext.Provider>,
  );
  await settle();
  fireEvent.click(screen.getByText("Settings", { selector: ".sidebar button" }));
  fireEvent.click(screen.getByRole("tab", { name: "Security" }));
  const sent = () => s.calls.filter((c) => c.name === "set_unattended_password").map((c) => c.args.password);
  return { s, sent };
}

const fill = (placeholder: string, value: string) =>
  fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });

describe("unattended access on the settings screen", () => {
  it("a 5-character password shows the length error and sends nothing", async () => {
    const { sent } = await security(() => null);
    fireEvent.click(screen.getByLabelText("Unattended Access"));
    fill("Enter permanent password", "12345");
    fill("Repeat password", "12345");
    fireEvent.click(screen.getByText("Save Unattended Settings"));
    await settle();
    expect(screen.getByText("Master password must be at least 6 characters.")).toBeTruthy();
    expect(sent()).toEqual([]);
  });

  it("a save shows Saved! for 2 s; switching off sends null at once", async () => {
    const { sent } = await security(() => null);
    fireEvent.click(screen.getByLabelText("Unattended Access"));
    fill("Enter permanent password", "Secret-123");
    fill("Repeat password", "Secret-123");
    fireEvent.click(screen.getByText("Save Unattended Settings"));
    await settle();
    expect(screen.getByText("Saved!")).toBeTruthy();
    expect(screen.getByText("Enabled")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(screen.queryByText("Saved!")).toBeNull();
    fireEvent.click(screen.getByLabelText("Unattended Access"));
    await settle();
    expect(sent()).toEqual(["Secret-123", null]);
    expect(localStorage.getItem("remote_unattended_config")).not.toContain("Secret");
  });

  it("a refusal for a viewer's press turns the switch back and shows the notice", async () => {
    const { sent } = await security(refuse("VIEWER_DECISION"));
    fireEvent.click(screen.getByLabelText("Unattended Access"));
    fill("Enter permanent password", "Secret-123");
    fill("Repeat password", "Secret-123");
    fireEvent.click(screen.getByText("Save Unattended Settings"));
    await settle();
    expect(sent()).toEqual(["Secret-123"]);
    expect(screen.getByText("Disabled")).toBeTruthy();
    expect(screen.queryByText("Saved!")).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain("This decision belongs to the person at this computer");
  });
});
