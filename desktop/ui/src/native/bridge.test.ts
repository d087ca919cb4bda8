import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { createNative, errorText, notInsideProgram, type Native, type NativeObject } from "./bridge";

function recorder() {
  const calls: Array<[string, unknown]> = [];
  const object: NativeObject = {
    invoke: async (name, args) => {
      calls.push([name, args]);
      return null;
    },
    listen: async () => () => {},
  };
  return { calls, native: createNative(object) };
}

const operations: Array<[string, (n: Native) => Promise<unknown>, string, unknown]> = [
  ["command", (n) => n.invoke("end_viewer_session", { viewerId: "123" }), "end_viewer_session", { viewerId: "123" }],
  ["command without args", (n) => n.invoke("get_host_status"), "get_host_status", {}],
  ["show", (n) => n.window.show(), "plugin:window|show", { label: "main" }],
  ["focus", (n) => n.window.setFocus(), "plugin:window|set_focus", { label: "main" }],
  ["drag", (n) => n.window.startDragging(), "plugin:window|start_dragging", { label: "main" }],
  ["toggle", (n) => n.window.toggleMaximize(), "plugin:window|toggle_maximize", { label: "main" }],
  ["maximized?", (n) => n.window.isMaximized(), "plugin:window|is_maximized", { label: "main" }],
  ["minimized?", (n) => n.window.isMinimized(), "plugin:window|is_minimized", { label: "main" }],
  ["visible?", (n) => n.window.isVisible(), "plugin:window|is_visible", { label: "main" }],
  ["minimize", (n) => n.window.minimize(), "plugin:window|minimize", { label: "main" }],
  ["close", (n) => n.window.close(), "plugin:window|close", { label: "main" }],
  ["deep link", (n) => n.deepLink.getCurrent(), "plugin:deep-link|get_current", {}],
  ["open url", (n) => n.opener.openUrl("https://x.test/"), "plugin:opener|open_url", { url: "https://x.test/" }],
  ["restart", (n) => n.process.restart(), "plugin:process|restart", {}],
  ["update check", (n) => n.updater.check(), "plugin:updater|check", {}],
  ["install", (n) => n.updater.downloadAndInstall(), "plugin:updater|download_and_install", {}],
  ["autostart?", (n) => n.autostart.isEnabled(), "plugin:autostart|is_enabled", {}],
  ["autostart on", (n) => n.autostart.enable(), "plugin:autostart|enable", {}],
  ["autostart off", (n) => n.autostart.disable(), "plugin:autostart|disable", {}],
];

describe("native adapter", () => {
  it.each(operations)("%s reaches the program as %s", async (_, op, name, args) => {
    const { calls, native } = recorder();
    await op(native);
    expect(calls).toEqual([[name, args]]);
  });

  it.each(operations)("%s rejects with a clear text outside the program", async (_, op) => {
    const native = createNative(undefined);
    expect(native.insideProgram).toBe(false);
    await expect(op(native)).rejects.toThrow(notInsideProgram);
  });

  it("listen fails outside the program and hands events through inside it", async () => {
    await expect(createNative(undefined).listen("host://signaling", () => {})).rejects.toThrow(notInsideProgram);
    let deliver: ((e: { event: string; payload: unknown }) => void) | undefined;
    const native = createNative({
      invoke: async () => null,
      listen: async (_event, handler) => {
        deliver = handler;
        return () => {};
      },
    });
    const seen: unknown[] = [];
    await native.listen("host://signaling", (e) => seen.push(e.payload));
    deliver?.({ event: "host://signaling", payload: true });
    expect(seen).toEqual([true]);
  });

  it("turns a bridge that throws synchronously into a rejection", async () => {
    const native = createNative({
      invoke: () => {
        throw new Error("bridge gone");
      },
      listen: () => {
        throw new Error("bridge gone");
      },
    });
    await expect(native.invoke("get_host_status")).rejects.toThrow("bridge gone");
    await expect(native.listen("host://registered", () => {})).rejects.toThrow("bridge gone");
  });

  it.each([
    ["VIEWER_DECISION", "VIEWER_DECISION"],
    [new Error("Session not found"), "Session not found"],
    [{ message: "from an object" }, "from an object"],
    [{ code: 3 }, '{"code":3}'],
    [42, "42"],
    [undefined, "undefined"],
  ])("errorText(%j) is %j", (value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it("is the only code that touches the injected object", () => {
    const root = join(__dirname, "..");
    const offenders: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.endsWith(join("native", "bridge.ts"))) {
          if (readFileSync(path, "utf8").includes("__QUORVANE_NATIVE__")) offenders.push(path);
        }
      }
    };
    walk(root);
    expect(offenders).toEqual([]);
  });
});
