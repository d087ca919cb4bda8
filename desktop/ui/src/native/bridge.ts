import type { CommandAnswer, CommandArgs, CommandName } from "./commands";
import type { EventName, NativeEvent } from "./events";
import type { UpdateInfo } from "./types";

/** What the program injects into the page before any script of ours runs. */
export interface NativeObject {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QUORVANE_NATIVE__?: NativeObject;
  }
}

export const notInsideProgram = "Not available outside the Quorvane program";

export type Unlisten = () => void;

/** The window "main" as the page may steer it. */
export interface MainWindow {
  show(): Promise<void>;
  setFocus(): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  isVisible(): Promise<boolean>;
  minimize(): Promise<void>;
  close(): Promise<void>;
}

export interface Native {
  readonly insideProgram: boolean;
  invoke<K extends CommandName>(name: K, ...args: ArgsOf<K>): Promise<CommandAnswer<K>>;
  listen<E extends EventName>(event: E, handler: (event: NativeEvent<E>) => void): Promise<Unlisten>;
  readonly window: MainWindow;
  readonly deepLink: { getCurrent(): Promise<string[] | null> };
  readonly opener: { openUrl(url: string): Promise<void> };
  readonly process: { restart(): Promise<void> };
  readonly updater: {
    check(): Promise<UpdateInfo | null>;
    downloadAndInstall(): Promise<void>;
  };
  readonly autostart: {
    isEnabled(): Promise<boolean>;
    enable(): Promise<void>;
    disable(): Promise<void>;
  };
}

// Commands without arguments may be called with none.
type ArgsOf<K extends CommandName> =
  keyof CommandArgs<K> extends never ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/** The text of a failed call: its text form if it has one, else the value itself. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  if (error === undefined) return "undefined";
  try {
    return typeof error === "object" ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}

const windowLabel = { label: "main" };

/** Builds the adapter over the injected object; without one every call rejects. */
export function createNative(object: NativeObject | undefined): Native {
  const call = (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    if (!object) return Promise.reject(new Error(notInsideProgram));
    try {
      return Promise.resolve(object.invoke(name, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  const plugin = <T>(group: string, command: string, args: Record<string, unknown> = {}) =>
    call(`plugin:${group}|${command}`, args) as Promise<T>;
  const win = <T>(command: string) => plugin<T>("window", command, windowLabel);
  return {
    insideProgram: object !== undefined,
    invoke: ((name: string, args?: Record<string, unknown>) => call(name, args ?? {})) as Native["invoke"],
    listen: ((event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      if (!object) return Promise.reject(new Error(notInsideProgram));
      try {
        return Promise.resolve(object.listen(event, handler));
      } catch (error) {
        return Promise.reject(error);
      }
    }) as Native["listen"],
    window: {
      show: () => win("show"),
      setFocus: () => win("set_focus"),
      startDragging: () => win("start_dragging"),
      toggleMaximize: () => win("toggle_maximize"),
      isMaximized: () => win("is_maximized"),
      isMinimized: () => win("is_minimized"),
      isVisible: () => win("is_visible"),
      minimize: () => win("minimize"),
      close: () => win("close"),
    },
    deepLink: { getCurrent: () => plugin("deep-link", "get_current") },
    opener: { openUrl: (url) => plugin("opener", "open_url", { url }) },
    process: { restart: () => plugin("process", "restart") },
    updater: {
      check: () => plugin("updater", "check"),
      downloadAndInstall: () => plugin("updater", "download_and_install"),
    },
    autostart: {
      isEnabled: () => plugin("autostart", "is_enabled"),
      enable: () => plugin("autostart", "enable"),
      disable: () => plugin("autostart", "disable"),
    },
  };
}

/** The adapter over this page's injected object, if the page runs inside the program. */
export function nativeFromWindow(): Native {
  return createNative(typeof window === "undefined" ? undefined : window.__QUORVANE_NATIVE__);
}
