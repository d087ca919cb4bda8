import { describe, expect, it } from "vitest";
import { lookup } from "../i18n/catalogue";
import type { TextKey } from "../i18n/keys";
import type { HostEventName, RootAction } from "../root/state";
import { PendingRequests } from "./pendingRequests";

const t = (key: TextKey) => lookup("en", key);
const perms = { keyboard_mouse: true, clipboard: true, file_transfer: true, system_keys: false, tunneling: false };
const request = (id: string) => ({
  viewer_id: id, caller_name: "Ada", auth_type: "prompt", session_kind: "desktop", default_permissions: perms,
});
const host = (event: HostEventName, payload: unknown): RootAction => ({ type: "hostEvent", event, payload, t });

describe("pending requests", () => {
  it("tells its readers only when the list changes", () => {
    const store = new PendingRequests();
    let told = 0;
    const stop = store.subscribe(() => told++);
    const steps: Array<[RootAction, string[], number]> = [
      [host("host://incoming", request("1")), ["1"], 1],
      [host("host://incoming", request("1")), ["1"], 1], // the same viewer again
      [host("host://signaling", true), ["1"], 1],
      [{ type: "status", text: "x" }, ["1"], 1],
      [host("host://incoming", request("2")), ["1", "2"], 2],
      [{ type: "requestDone", viewerId: "1" }, ["2"], 3],
      [{ type: "requestDone", viewerId: "1" }, ["2"], 3],
      [host("host://session-ended", { viewer_id: "2", reason: "Ended by host" }), [], 4],
    ];
    for (const [action, ids, count] of steps) {
      store.apply(action);
      expect([store.snapshot().map((r) => r.viewer_id), told]).toEqual([ids, count]);
    }
    stop();
    store.apply(host("host://incoming", request("3")));
    expect(told).toBe(4);
  });
});
