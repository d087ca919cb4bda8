import { describe, expect, it } from "vitest";
import { HostingWatcher, type HostingInputs } from "./hosting";

const step = (deviceId: string | null, displayId: number, chosenSignalUrl = "", hostSignalUrl: string | null = null): HostingInputs => ({
  deviceId, displayId, chosenSignalUrl, hostSignalUrl,
});
const stored = "ws://127.0.0.1:4000/ws";
const running = "ws://localhost:3000/ws";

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
    ["a stored URL the running host does not use moves hosting there once, whatever came first",
      [step(null, 2, stored), step("1", 2, stored), step("1", 2, stored, running), step("1", 2, stored, running), step("1", 2, stored, stored)],
      [false, false, true, false, false]],
    ["a stored URL the host already runs: no restart",
      [step(null, 2, stored), step("1", 2, stored, stored), step("1", 2, stored, stored)],
      [false, false, false]],
    ["a restart for the display with the stored URL counts as the move",
      [step(null, 0, stored), step("1", 0, stored), step("1", 2, stored), step("1", 2, stored, running)],
      [false, false, true, false]],
    ["no stored URL: the running host's URL is never a reason",
      [step("1", 0), step("1", 0, "", running), step("1", 0, "", "ws://elsewhere/ws")],
      [false, false, false]],
  ])("%s", (_, inputs, expected) => {
    const watcher = new HostingWatcher();
    expect(inputs.map((i) => watcher.observe(i))).toEqual(expected);
  });
});
