// Local storage as the interface uses it: a missing entry, an unreadable one or a storage that
// refuses access reads as the caller's default; a refused write is reported, never thrown.

export const storageKeys = {
  signalUrl: "remote_signal_url",
  unattendedConfig: "remote_unattended_config",
  silentUpdates: "remote_silent_updates_enabled",
  accountAccess: "remote_account_access_v1",
  user: "remote_user_v2",
  addressBook: "remote_address_book_v2",
  addressBookOwner: "remote_address_book_owner",
  history: "remote_history_v2",
  language: "remote_app_language_v1",
} as const;

export type StorageKey = (typeof storageKeys)[keyof typeof storageKeys];

function store(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readText(key: StorageKey): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a text; false when the storage refused it. */
export function writeText(key: StorageKey, value: string): boolean {
  try {
    const s = store();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** Reads JSON and hands it to `read`, which turns anything it does not accept into the default. */
export function readJson<T>(key: StorageKey, fallback: T, read: (value: unknown) => T | undefined): T {
  const text = readText(key);
  if (text === null) return fallback;
  try {
    return read(JSON.parse(text)) ?? fallback;
  } catch {
    return fallback;
  }
}

export function writeJson(key: StorageKey, value: unknown): boolean {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return false;
  }
  return writeText(key, text);
}
