// When the interface looks for updates, offers them and installs them.
import { appVersion } from "../config";
import { errorText, type Native, type UpdateInfo } from "../native";
import { readText, storageKeys, writeText } from "../storage";
import { isNewerVersion } from "./version";

export const checkUpdateEvent = "quorvane:check-update";

export const timing = {
  firstCheckMs: 2_500,
  checkEveryMs: 1_800_000,
  idleNoticeGapMs: 300_000,
  silentFirstMs: 8_000,
  silentEveryMs: 60_000,
  silentBackoffMs: 1_800_000,
  manualResetMs: 4_000,
} as const;

export function silentUpdatesEnabled(): boolean {
  const stored = readText(storageKeys.silentUpdates);
  return stored === null || stored === "true";
}

export function setSilentUpdates(on: boolean): void {
  writeText(storageKeys.silentUpdates, on ? "true" : "false");
}

export type InstallState = "idle" | "installing" | "failed";

export interface UpdaterDeps {
  native: Native;
  isIdle(): boolean;
  silentOn(): boolean;
  onOffer(offer: UpdateInfo | null): void;
  onState(state: InstallState): void;
  logUpdaterEvent(failed: boolean, message: string): void;
  target?: EventTarget;
}

/** The root's update checks, the update button and silent installation. */
export class Updater {
  private offer: UpdateInfo | null = null;
  private installing = false;
  private lastSilentFailure: number | undefined;
  private lastIdleNotice: number | undefined;
  private wasIdle = false;
  private timers: Array<ReturnType<typeof setTimeout>> = [];
  private silentTimers: Array<ReturnType<typeof setTimeout>> = [];
  private readonly target: EventTarget;
  private readonly onCheckEvent = () => void this.check();

  constructor(private readonly deps: UpdaterDeps) {
    this.target = deps.target ?? window;
  }

  start(): void {
    this.timers.push(setTimeout(() => void this.check(), timing.firstCheckMs));
    this.timers.push(setInterval(() => void this.check(), timing.checkEveryMs));
    this.target.addEventListener(checkUpdateEvent, this.onCheckEvent);
  }

  dispose(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
    this.stopSilent();
    this.target.removeEventListener(checkUpdateEvent, this.onCheckEvent);
  }

  /** Called whenever the idle state may have changed. */
  idleChanged(idle: boolean): void {
    const becameIdle = idle && !this.wasIdle;
    this.wasIdle = idle;
    if (!becameIdle) return;
    const now = Date.now();
    if (this.lastIdleNotice !== undefined && now - this.lastIdleNotice < timing.idleNoticeGapMs) return;
    this.lastIdleNotice = now;
    this.target.dispatchEvent(new Event(checkUpdateEvent));
  }

  async check(): Promise<void> {
    try {
      const answer = await this.deps.native.updater.check();
      this.setOffer(answer && answer.available === true ? answer : null);
    } catch (error) {
      console.error("[Updater] check failed:", error);
      this.deps.logUpdaterEvent(true, `check failed: ${errorText(error)}`);
    }
  }

  /** The update button. */
  press(): Promise<void> {
    return this.install(false);
  }

  private setOffer(offer: UpdateInfo | null): void {
    const same = (offer?.version ?? null) === (this.offer?.version ?? null);
    this.offer = offer;
    this.deps.onOffer(offer);
    if (same) return;
    this.stopSilent();
    if (offer && this.deps.silentOn()) {
      this.silentTimers.push(
        setTimeout(() => {
          void this.trySilent();
          this.silentTimers.push(setInterval(() => void this.trySilent(), timing.silentEveryMs));
        }, timing.silentFirstMs),
      );
    }
  }

  private stopSilent(): void {
    for (const t of this.silentTimers) clearTimeout(t);
    this.silentTimers = [];
  }

  private trySilent(): Promise<void> | undefined {
    if (this.installing || !this.deps.isIdle()) return;
    if (this.lastSilentFailure !== undefined && Date.now() - this.lastSilentFailure < timing.silentBackoffMs) return;
    return this.install(true);
  }

  private async install(silent: boolean): Promise<void> {
    const offer = this.offer;
    if (this.installing || !offer) return;
    this.installing = true;
    this.deps.onState("installing");
    try {
      await this.deps.native.updater.downloadAndInstall();
      await this.deps.native.process.restart();
    } catch (error) {
      const text = errorText(error);
      if (silent) {
        console.warn("[Updater] silent install failed:", error);
        this.deps.logUpdaterEvent(true, `silent install of ${offer.version} failed: ${text}`);
        this.lastSilentFailure = Date.now();
      } else {
        console.warn("[Updater] install failed:", error);
        this.deps.logUpdaterEvent(true, `install of ${offer.version} failed: ${text}`);
      }
      this.deps.onState("failed");
    } finally {
      this.installing = false;
    }
  }
}

export type ManualState = "idle" | "checking" | "latest" | "failed" | `update:${string}`;

/** The settings screen's check button: asks the root to check, reads the published version. */
export class ManualCheck {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private disposed = false;

  constructor(
    private readonly versionUrl: string,
    private readonly onChange: (state: ManualState) => void,
    private readonly target: EventTarget = window,
    private readonly fetchFn: typeof fetch = (...a) => fetch(...a),
  ) {}

  async run(): Promise<void> {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.set("checking");
    this.target.dispatchEvent(new Event(checkUpdateEvent));
    let next: ManualState;
    try {
      const url = new URL(this.versionUrl);
      url.searchParams.set("t", String(Date.now()));
      const response = await this.fetchFn(url.toString(), { cache: "no-store" });
      if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}`);
      const body = (await response.json()) as { version?: unknown } | null;
      const version = body && typeof body.version === "string" ? body.version : undefined;
      next = version !== undefined && isNewerVersion(version, appVersion) ? `update:${version}` : "latest";
    } catch (error) {
      console.error("[Updater] manual check failed:", error);
      next = "failed";
    }
    this.set(next);
    this.timer = setTimeout(() => this.set("idle"), timing.manualResetMs);
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== undefined) clearTimeout(this.timer);
  }

  private set(state: ManualState): void {
    if (!this.disposed) this.onChange(state);
  }
}

type Lookup = (key: "settings.check_updates" | "settings.checking" | "settings.up_to_date" | "settings.update_failed" | "settings.update_available" | "update.install" | "update.installing" | "update.failed") => string;

export function manualCheckLabel(state: ManualState, t: Lookup): string {
  if (state === "checking") return t("settings.checking");
  if (state === "latest") return t("settings.up_to_date");
  if (state === "failed") return t("settings.update_failed");
  if (state.startsWith("update:")) return `${t("settings.update_available")} v${state.slice(7)}`;
  return t("settings.check_updates");
}

export function updateButtonLabel(state: InstallState, version: string, t: Lookup): string {
  if (state === "installing") return t("update.installing");
  if (state === "failed") return t("update.failed");
  return `${t("update.install")} ${version}`;
}
