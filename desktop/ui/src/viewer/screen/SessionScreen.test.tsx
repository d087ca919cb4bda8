import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeSession, resetHarness } from "../testing/sessionHarness";
import { SessionScreen } from "./SessionScreen";

afterEach(() => {
  cleanup();
  resetHarness();
});

const t = (k: string) => k;

describe("SessionScreen", () => {
  it("shows the connection's progress and ends through onDisconnect", () => {
    const s = makeSession();
    const end = vi.fn();
    render(<SessionScreen session={s} remoteName="Office PC" onDisconnect={end} t={t} />);
    expect(screen.getByText("Connecting...")).toBeTruthy();
    expect(screen.getByText("Office PC")).toBeTruthy();
    fireEvent.click(screen.getByText("End"));
    expect(end).toHaveBeenCalledTimes(1);
  });

  it("makes no drawing context before the stream arrives", () => {
    const contexts = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const s = makeSession();
    render(<SessionScreen session={s} remoteName="Office PC" onDisconnect={() => {}} t={t} />);
    act(() => s.setPhase("negotiating", "Establishing peer-to-peer link..."));
    expect(contexts).not.toHaveBeenCalled();
    act(() => {
      s.stream = new MediaStream();
      s.emit("stream", s.stream);
    });
    expect(contexts).toHaveBeenCalled();
  });

  it("offers the host's keys by platform and right", () => {
    const s = makeSession();
    render(<SessionScreen session={s} remoteName="x" onDisconnect={() => {}} t={t} />);
    act(() => {
      s.hello = { hostname: "box", platform: "linux", displays: [{ id: 1, name: "A", width: 1920, height: 1080, scale_factor: 1, is_primary: true }, { id: 2, name: "B", width: 1280, height: 1024, scale_factor: 1, is_primary: false }] };
      s.emit("hello", s.hello);
    });
    fireEvent.click(screen.getByText("Keys"));
    expect(screen.getByText("System shortcuts are disabled by the host.")).toBeTruthy();
    const entries = screen.getAllByRole("menuitem").filter((b) => b.textContent !== "Type my clipboard on the remote");
    expect(entries).toHaveLength(16);
    expect(entries.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["Windows", "macOS"]);
    expect(screen.queryByText("Ctrl+Alt+Del")).toBeNull();
    expect(screen.getByRole("button", { name: "Mon 2" })).toBeTruthy();
    act(() => {
      s.permissions = { ...s.permissions, system_keys: true };
      s.emit("permissions", s.permissions);
    });
    expect(screen.getByText("Ctrl+Alt+Del")).toBeTruthy();
    expect(screen.queryByText("System shortcuts are disabled by the host.")).toBeNull();
  });

  it("opens the file drawer from the bar, or from the start when asked", () => {
    const s = makeSession();
    const { unmount } = render(<SessionScreen session={s} remoteName="Office PC" onDisconnect={() => {}} t={t} />);
    expect(screen.queryByRole("region", { name: "File Transfer" })).toBeNull();
    fireEvent.click(screen.getByText("Send"));
    expect(screen.getByRole("region", { name: "File Transfer" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("region", { name: "File Transfer" })).toBeNull();
    unmount();
    render(<SessionScreen session={makeSession()} remoteName="Office PC" onDisconnect={() => {}} t={t} openFilesInitially />);
    expect(screen.getByRole("region", { name: "File Transfer" })).toBeTruthy();
  });

  it("shows the call widget in the screen's language, named by the host's hostname", () => {
    const s = makeSession();
    const turkish: Record<string, string> = { "call.start_video": "Görüntülü arama", "chat.title": "Sohbet" };
    render(<SessionScreen session={s} remoteName="Office PC" onDisconnect={() => {}} t={(k) => turkish[k] ?? k} />);
    act(() => {
      s.hello = { hostname: "box", platform: "linux", displays: [] };
      s.setPhase("connected", "Connected");
    });
    expect(screen.getByRole("button", { name: "Görüntülü arama" })).toBeTruthy();
    // A key this language lacks keeps its English text.
    expect(screen.getByRole("button", { name: "Voice call" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sohbet" }));
    expect(document.querySelector(".chat-panel header span")?.textContent).toBe("box");
  });

  it("ends a call that never connected when its session ends", () => {
    const s = makeSession();
    const sent = vi.spyOn(s, "sendControl").mockImplementation(() => {});
    render(<SessionScreen session={s} remoteName="Office PC" onDisconnect={() => {}} t={t} />);
    act(() => {
      s.hello = { hostname: "box", platform: "linux", displays: [] };
      s.setPhase("connected", "Connected");
    });
    fireEvent.click(screen.getByRole("button", { name: "Video call" }));
    act(() => s.setPhase("ended", "Ended by host"));
    const kinds = sent.mock.calls.map(([m]) => (m.type === "CallSignal" ? (m.payload as { data: { kind: string } }).data.kind : m.type));
    expect(kinds).toEqual(["invite", "hangup"]);
  });
});
