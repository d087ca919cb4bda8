// The viewer's wiring: call signals out as CallSignal control messages, and back in.
import { describe, expect, it } from "vitest";
import { Emitter } from "../viewer/emitter";
import type { ControlOut } from "../viewer/messages";
import { viewerCall } from "./viewerCall";

describe("viewer call wiring", () => {
  it("sends and takes CallSignal on control, and stops listening once disposed", () => {
    const sent: ControlOut[] = [];
    const session = Object.assign(new Emitter(), {
      sendControl: (m: ControlOut) => void sent.push(m),
      freshIceServers: async () => [],
    });
    const { controller, dispose } = viewerCall(session);
    controller.sendChat("hello");
    expect(sent).toMatchObject([{ type: "CallSignal", payload: { data: { kind: "chat", text: "hello" } } }]);
    session.emit("control", { type: "CallSignal", payload: { data: { kind: "invite", media: "video" } } });
    session.emit("control", { type: "Hello", payload: { kind: "invite" } });
    expect(controller.snapshot).toMatchObject({ phase: "ringing", media: "video" });
    dispose();
    expect(sent.at(-1)).toEqual({ type: "CallSignal", payload: { data: { kind: "hangup" } } });
    session.emit("control", { type: "CallSignal", payload: { data: { kind: "invite", media: "audio" } } });
    expect(controller.snapshot.phase).toBe("idle");
  });
});
