import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lookup, type LanguageCode } from "../i18n/catalogue";
import { AuthFailurePanel } from "./AuthFailurePanel";
import { CodeEntryDialog } from "./CodeEntryDialog";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const textsIn = (language: LanguageCode) => (key: string) => lookup(language, key);

describe("AuthFailurePanel", () => {
  it.each<[LanguageCode, string, string, string | null, string]>([
    ["en", "AUTH_FAILED", "Wrong PIN or password", "Check the code shown on the other computer.", "Enter code again"],
    ["en", "ACCOUNT_AUTH_FAILED", "This computer is signed in to another account, or its owner turned off account access", null, "Enter its code"],
    ["tr", "AUTH_FAILED", "Yanlış PIN veya parola", null, "Kodu yeniden gir"],
    // German has no auth texts of its own and shows the English ones.
    ["de", "AUTH_FAILED", "Wrong PIN or password", "Check the code shown", "Enter code again"],
  ])("%s %s", (language, code, title, hint, button) => {
    const onEnterCode = vi.fn();
    render(<AuthFailurePanel errorCode={code} onEnterCode={onEnterCode} t={textsIn(language)} />);
    expect(screen.getByRole("heading").textContent).toBe(title);
    if (hint) expect(screen.getByText(hint, { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(onEnterCode).toHaveBeenCalled();
  });

  it("shows no hint for the other account, and no button without onEnterCode", () => {
    render(<AuthFailurePanel errorCode="ACCOUNT_AUTH_FAILED" t={textsIn("en")} />);
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.queryByText("Check the code", { exact: false })).toBeNull();
  });

  it("falls back to the built-in English where the lookup has nothing", () => {
    render(<AuthFailurePanel errorCode="AUTH_FAILED" onEnterCode={() => {}} t={(k) => k} />);
    expect(screen.getByRole("heading").textContent).toBe("Wrong PIN or password");
    expect(screen.getByRole("button").textContent).toBe("Enter code again");
  });
});

describe("CodeEntryDialog", () => {
  const open = (props: Partial<Parameters<typeof CodeEntryDialog>[0]> = {}, language: LanguageCode = "en") => {
    const onSubmit = vi.fn();
    const onClose = vi.fn();
    render(<CodeEntryDialog deviceId="123456789" onSubmit={onSubmit} onClose={onClose} t={textsIn(language)} {...props} />);
    return { onSubmit, onClose };
  };
  const input = () => document.querySelector("input[type=password]") as HTMLInputElement;

  it("shows the device and keeps Connect disabled while the code is blank", () => {
    const { onSubmit } = open({ deviceName: "Desk" });
    expect(screen.getByText("Desk • 123 456 789")).toBeTruthy();
    expect(screen.getByText("Enter the code")).toBeTruthy();
    expect(input().autocomplete).toBe("off");
    const connect = screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement;
    fireEvent.change(input(), { target: { value: "   " } });
    expect(connect.disabled).toBe(true);
    fireEvent.submit(connect.form!);
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it.each<[string, Record<string, boolean>, string | null, boolean]>([
    ["no checkbox", {}, null, false],
    ["saving a new code", { offerSave: true }, "Save this code", true],
    ["updating a saved one", { offerUpdate: true, offerSave: true }, "Update the saved code", true],
  ])("submits the trimmed code, %s", (_n, offers, label, save) => {
    const { onSubmit } = open(offers);
    if (label) expect(screen.getByLabelText(label)).toBeTruthy();
    else expect(document.querySelector("input[type=checkbox]")).toBeNull();
    fireEvent.change(input(), { target: { value: "  AB3K9M\u00a0" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(onSubmit).toHaveBeenCalledWith("AB3K9M", save);
  });

  it("saves nothing when the box is unticked", () => {
    const { onSubmit } = open({ offerSave: true });
    fireEvent.click(screen.getByLabelText("Save this code"));
    fireEvent.change(input(), { target: { value: "abc234" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(onSubmit).toHaveBeenCalledWith("abc234", false);
  });

  it("closes on an outside click and on cancel, not on a click inside", () => {
    const { onClose } = open();
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("code-entry-layer"));
    fireEvent.click(screen.getAllByRole("button", { name: "Cancel" })[1]);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("focuses the code 50 ms after opening", () => {
    vi.useFakeTimers();
    open();
    expect(document.activeElement).not.toBe(input());
    act(() => void vi.advanceTimersByTime(50));
    expect(document.activeElement).toBe(input());
  });

  it.each<[LanguageCode, string, string]>([
    ["tr", "Kodu girin", "Bağlan"],
    ["de", "Enter the code", "Connect"],
  ])("speaks %s", (language, title, connect) => {
    open({}, language);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByRole("button", { name: connect })).toBeTruthy();
  });
});
