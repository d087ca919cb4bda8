import { describe, expect, it } from "vitest";
import { HostingWatcher, type HostingInputs } from "./hosting";

const step = (deviceId: string | null, displayId: number, chosenSignalUrl = ""): HostingInputs => ({
  deviceId, displayId, chosenSignalUrl,
});

describe("hosting watcher", () => {
  it.each<[string, HostingInputs[], boolean[]]>([
    ["identity before the displays: the display choice restarts once",
      [step(null, 0), step("123 456 789", 0), step("123 456 789", 2), step("123 456 789", 2)],
      [false, false, true, false]],
    ["displays before the identity: no restart",
      [step(null, 0), step(null, 2), step("123 456 789", 2)],
      [false, false, false]],
    ["every later change restarts",
      [step("1", 0), step("1", 1), step("1", 1, "wss://other/ws"), step("2", 1, "wss://other/ws")],
      [false, true, true, true]],
    ["an unchanged render asks nothing", [step("1", 0), step("1", 0), step("1", 0)], [false, false, false]],
  ])("%s", (_, inputs, expected) => {
    const watcher = new HostingWatcher();
    expect(inputs.map((i) => watcher.observe(i))).toEqual(expected);
  });
});
