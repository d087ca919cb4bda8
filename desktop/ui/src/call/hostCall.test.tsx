// The host's call: ICE answers of the program, signals by viewer, and the guard's notice.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { confirmLocalAction, DecisionNotice } from "../host/decisions";
import { I18nProvider } from "../i18n/I18nProvider";
import { NativeContext, type SessionInfo } from "../native";
import { scriptedNative } from "../testing/scriptedNative";
import { HostCall } from "./HostCall";
import { hostIceServers } from "./hostCall";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const session = (viewer_id: string, connected = true) =>
  ({ viewer_id, caller_name: `caller ${viewer_id}`, connected }) as unknown as SessionInfo;

describe("host ICE list", () => {
  it.each([
    ["a list", [{ urls: "turn:10.0.0.1", username: "u", credential: "c" }], [{ urls: ["turn:10.0.0.1"], username: "u", credential: "c" }]],
    ["an object", { ice_servers: [{ urls: ["stun:10.0.0.2"] }] }, [{ urls: ["stun:10.0.0.2"] }]],
  ])("takes %s", async (_name, answer, list) => {
    const s = scriptedNative({ request_ice_servers: () => answer });
    expect(await hostIceServers(s.native, "v1", "")).toEqual(list);
    expect(s.calls).toEqual([{ name: "request_ice_servers", args: { viewerId: "v1" } }]);
  });

  it("an empty, failed or late answer falls back to the built-in list (no server named)", async () => {
    vi.useFakeTimers();
    for (const handler of [() => [], () => Promise.reject("no"), () => new Promise(() => {})]) {
      const s = scriptedNative({ request_ice_servers: handler });
      const asked = hostIceServers(s.native, "v1", "");
      await vi.advanceTimersByTimeAsync(4_000);
      const list = await asked;
      expect(list[0]!.urls[0]).toMatch(/^stun:.*:19302$/);
    }
  });
});

describe("host call widget", () => {
  function mount(sessions: SessionInfo[], pressed = false) {
    vi.useFakeTimers();
    const s = scriptedNative({ send_call_signal: () => null, viewer_pressed_recently: () => pressed });
    const shown: boolean[] = [];
    const notice = new DecisionNotice((v) => shown.push(v));
    const ui = (list: SessionInfo[]) => (
      <NativeContext.Provider value={s.native}>
        <I18nProvider>
          <HostCall sessions={list} signalUrl="" allowLocalAction={() => confirmLocalAction(s.native, () => notice.show())} />
        </I18nProvider>
      </NativeContext.Provider>
    );
    const view = render(ui(sessions));
    return { s, shown, rerender: (list: SessionInfo[]) => view.rerender(ui(list)) };
  }

  it("takes signals of its viewer only and goes away when that viewer leaves", async () => {
    const t = mount([session("v0", false), session("v1")]);
    await act(async () => {});
    act(() => t.s.emit("host://call-signal", { viewer_id: "v2", data: { kind: "chat", id: "x", text: "other", at: 1 } }));
    act(() => t.s.emit("host://call-signal", { viewer_id: "v1", data: { kind: "invite", media: "audio" } }));
    expect(screen.getByText("caller v1")).toBeTruthy();
    t.rerender([session("v0", false)]);
    await act(async () => {});
    expect(screen.queryByText("caller v1")).toBeNull();
    expect(t.s.listeners.get("host://call-signal")?.size ?? 0).toBe(0);
  });

  it("a press from the remote side drops the action and shows the notice for 4 s", async () => {
    const t = mount([session("v1")], true);
    await act(async () => {});
    fireEvent.click(screen.getByText(/Sesli arama|Voice call/));
    await act(async () => {});
    expect(t.s.names()).not.toContain("send_call_signal");
    expect(t.shown).toEqual([true]);
    await act(async () => void vi.advanceTimersByTime(3_999));
    expect(t.shown).toEqual([true]);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(t.shown).toEqual([true, false]);
  });
});
