// Unattended access: its settings record, the save through the host, and the form's rules.
import { legacyDefaultUnattendedPassword } from "../config";
import { errorText, type Native } from "../native";
import { isViewerDecision } from "../host/decisions";
import { readJson, storageKeys, writeJson } from "../storage";

export interface UnattendedConfig {
  enabled: boolean;
  /** Only in memory on its way to the host; never stored (the host keeps it). */
  password: string;
  require2FA: boolean;
  lockOnDisconnect: boolean;
  screenBlanking: boolean;
  startOnBoot: boolean;
  trustedDevices: unknown[];
}

export const defaultUnattendedConfig: UnattendedConfig = {
  enabled: false,
  password: "",
  require2FA: false,
  lockOnDisconnect: true,
  screenBlanking: false,
  startOnBoot: false,
  trustedDevices: [],
};

function readRecord(value: unknown): UnattendedConfig | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  const flag = (k: keyof UnattendedConfig) =>
    typeof v[k] === "boolean" ? (v[k] as boolean) : (defaultUnattendedConfig[k] as boolean);
  const config: UnattendedConfig = {
    enabled: flag("enabled"),
    password: "",
    require2FA: flag("require2FA"),
    lockOnDisconnect: flag("lockOnDisconnect"),
    screenBlanking: flag("screenBlanking"),
    startOnBoot: flag("startOnBoot"),
    trustedDevices: Array.isArray(v.trustedDevices) ? v.trustedDevices : [],
  };
  if (legacyDefaultUnattendedPassword !== "" && v.password === legacyDefaultUnattendedPassword) {
    config.enabled = false;
  }
  return config;
}

/** The stored record; a password it may hold is dropped. */
export function readUnattendedConfig(): UnattendedConfig {
  return readJson(storageKeys.unattendedConfig, { ...defaultUnattendedConfig }, readRecord);
}

export function writeUnattendedConfig(config: UnattendedConfig): void {
  if (!writeJson(storageKeys.unattendedConfig, { ...config, password: "" })) {
    console.error("Failed to save unattended config:", "storage refused the write");
  }
}

export interface UnattendedDeps {
  native: Native;
  /** The root's copy of the record (kept without the password). */
  setConfig(config: UnattendedConfig): void;
  refreshHostStatus(): void;
  showNotice(): void;
  setStatus(text: string): void;
}

export type SaveResult = { ok: true } | { ok: false; refused: boolean; error: string };

/**
 * Makes `next` the unattended settings and hands its password to the host. A refusal for a
 * viewer's press changed nothing on the host, so the previous record comes back; after any other
 * failure the host has saved the new value already and the record stays.
 */
export async function saveUnattendedConfig(
  deps: UnattendedDeps,
  previous: UnattendedConfig,
  next: UnattendedConfig,
): Promise<SaveResult> {
  const kept = { ...next, password: "" };
  deps.setConfig(kept);
  writeUnattendedConfig(kept);
  const password = next.enabled && next.password !== "" ? next.password : null;
  try {
    await deps.native.invoke("set_unattended_password", { password });
    deps.setStatus(next.enabled ? "Unattended access enabled" : "Unattended access disabled");
    deps.refreshHostStatus();
    return { ok: true };
  } catch (failure) {
    const error = errorText(failure);
    deps.setStatus(`Unattended access error: ${error}`);
    if (isViewerDecision(failure)) {
      const back = { ...previous, password: "" };
      deps.setConfig(back);
      writeUnattendedConfig(back);
      deps.showNotice();
      return { ok: false, refused: true, error };
    }
    return { ok: false, refused: false, error };
  }
}

export type FormError = "settings.passwords_do_not_match" | "settings.password_too_short";

/** The form's check before a save; nothing is sent while it gives an error. */
export function checkUnattendedForm(enabled: boolean, password: string, confirm: string): FormError | null {
  if (!enabled) return null;
  if (password !== confirm) return "settings.passwords_do_not_match";
  if ([...password].length < 6) return "settings.password_too_short";
  return null;
}

export interface Strength {
  label: string;
  /** Width of the bar, 0 to 1. */
  fraction: number;
}

export function passwordStrength(password: string): Strength {
  const length = [...password].length;
  if (length === 0) return { label: "Yok", fraction: 0 };
  if (length < 8) return { label: "Zayıf", fraction: 0.25 };
  if (length < 12) return { label: "Orta", fraction: 0.5 };
  const strong = /[A-Z]/.test(password) && /[0-9]/.test(password) && /[^A-Za-z0-9]/.test(password);
  return strong ? { label: "Çok Güçlü", fraction: 1 } : { label: "Güçlü", fraction: 0.75 };
}

export const silentUpdatesOn = (stored: string | null): boolean => stored === null || stored === "true";
