// The widget over a controller whose other end is the test.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CallWidget } from "./CallWidget";
import { CallController, type CallSignal } from "./controller";
import { FakeCallPeer, fakeUserMedia, newStream } from "./testing/fakeMedia";

afterEach(cleanup);

function setup(allow?: () => Promise<boolean>) {
  const sent: CallSignal[] = [];
  const controller = new CallController({
    polite: true,
    send: (s) => sent.push(s),
    getUserMedia: fakeUserMedia("w").gum,
    peerClass: FakeCallPeer as unknown as typeof RTCPeerConnection,
    newStream,
  });
  render(<CallWidget controller={controller} name="büro-pc" allowLocalAction={allow} />);
  const signal = (s: unknown) => act(() => controller.handleSignal(s));
  return { controller, sent, signal };
}

describe("call widget", () => {
  it("counts unread lines while the chat is closed and keeps chat keys to itself", () => {
    const t = setup();
    t.signal({ kind: "chat", id: "1", text: "<b>hi</b>", at: 1 });
    t.signal({ kind: "chat", id: "2", text: "again", at: 2 });
    expect(screen.getByTestId("chat-unread").textContent).toBe("2");
    fireEvent.click(screen.getByText("Chat"));
    expect(screen.queryByTestId("chat-unread")).toBeNull();
    expect(screen.getByText("<b>hi</b>")).toBeTruthy();
    let reached = 0;
    const count = () => reached++;
    window.addEventListener("keydown", count);
    try {
      const input = screen.getByPlaceholderText("Message");
      fireEvent.change(input, { target: { value: "x".repeat(5_000) } });
      fireEvent.keyDown(input, { key: "Enter" });
    } finally {
      window.removeEventListener("keydown", count);
    }
    expect(reached).toBe(0);
    expect((t.sent[0] as { text: string }).text).toHaveLength(4_000);
    expect((screen.getByPlaceholderText("Message") as HTMLInputElement).value).toBe("");
  });

  it("rings with the invite's media, shows the initial, and reads 'Call declined' after a decline", async () => {
    const t = setup();
    t.signal({ kind: "invite", media: "video" });
    expect(screen.getByText("Incoming video call")).toBeTruthy();
    expect(screen.getByTestId("call-initial").textContent).toBe("B");
    fireEvent.click(screen.getByText("Decline"));
    expect(t.sent).toEqual([{ kind: "decline" }]);
    fireEvent.click(screen.getByText("Video call"));
    await act(async () => {});
    expect(screen.getByText("Calling...")).toBeTruthy();
    t.signal({ kind: "decline" });
    expect(screen.getByRole("alert").textContent).toBe("Call declined");
  });

  it("drops an action the guard refuses", async () => {
    let allow = false;
    const t = setup(async () => allow);
    fireEvent.click(screen.getByText("Voice call"));
    await act(async () => {});
    expect(t.sent).toEqual([]);
    allow = true;
    fireEvent.click(screen.getByText("Voice call"));
    await act(async () => {});
    expect(t.sent).toEqual([{ kind: "invite", media: "audio" }]);
  });
});
