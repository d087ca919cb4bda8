// The address book as a list: its entries, the cleaning of stored and pulled lists, and the
// operations that change it. Pure functions; the store keeps and saves the result.
import type { VaultDevice } from "../account/vault";
import { digitsOnly, formatDeviceId } from "../viewer/constants";

export type Os = "mac" | "windows" | "linux" | "other";

export interface AddressBookEntry {
  id: string;
  name: string;
  /** As shown; compared and looked up by its digits only. */
  deviceId: string;
  os: string;
  group: string;
  location?: string;
  wallpaper?: string;
  isOnline: boolean;
  isFavorite: boolean;
  pin?: string;
  unattendedPassword?: string;
  lastConnected?: string;
}

/** The digits of an ID, whatever value a stored record holds there. */
export const digitsOf = (id: unknown): string => digitsOnly(id == null ? "" : String(id));

export { formatDeviceId };

/** Digits grouped by three from the left, for names made from an ID. */
export const groupedByThree = (id: string) => digitsOf(id).replace(/(\d{3})(?=\d)/g, "$1 ");

export function osFromPlatform(platform: string | undefined | null): Os {
  const p = String(platform ?? "").toLowerCase();
  if (p.includes("mac") || p.includes("darwin")) return "mac";
  if (p.includes("win")) return "windows";
  if (p.includes("linux")) return "linux";
  return "other";
}

const sampleIds = new Set(["dev-1", "dev-2", "dev-3", "dev-4", "dev-mac-user", "hist-1", "hist-2", "hist-3"]);
const sampleDigits = new Set([
  "482910374", "713502884", "904182655", "329841902", "718293841", "392411928",
  "529104991", "410889102", "771340199", "842190412", "849201394", "592184309",
]);

export const isSample = (item: { id?: unknown; deviceId?: unknown }): boolean =>
  sampleIds.has(String(item.id)) || sampleDigits.has(digitsOf(item.deviceId));

const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const code = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** A stored list, cleaned: anything but objects, and the sample entries, go. */
export function cleanEntries(list: unknown): AddressBookEntry[] {
  if (!Array.isArray(list)) return [];
  const out: AddressBookEntry[] = [];
  for (const item of list) {
    if (typeof item !== "object" || item === null || Array.isArray(item)) continue;
    const v = item as Record<string, unknown>;
    if (isSample(v)) continue;
    const entry: AddressBookEntry = {
      id: text(v.id) ?? `dev-${digitsOf(v.deviceId)}`,
      name: text(v.name) ?? "",
      deviceId: text(v.deviceId) ?? String(v.deviceId ?? ""),
      os: text(v.os) ?? "other",
      group: text(v.group) ?? "",
      isOnline: v.isOnline === true,
      isFavorite: v.isFavorite === true,
    };
    for (const k of ["location", "wallpaper", "lastConnected"] as const) if (text(v[k]) !== undefined) entry[k] = text(v[k]);
    if (code(v.pin)) entry.pin = code(v.pin);
    if (code(v.unattendedPassword)) entry.unattendedPassword = code(v.unattendedPassword);
    out.push(entry);
  }
  return out;
}

export const findByDigits = (list: readonly AddressBookEntry[], id: string) => {
  const d = digitsOf(id);
  return d ? list.find((e) => digitsOf(e.deviceId) === d) : undefined;
};

export type NewEntry = Partial<AddressBookEntry> & { deviceId: string };

/** An `id` of this prefix and time that no entry has yet (several adds within one millisecond). */
function freshId(list: readonly AddressBookEntry[], prefix: string, nowMs: number): string {
  let ms = nowMs;
  while (list.some((e) => e.id === `${prefix}${ms}`)) ms++;
  return `${prefix}${ms}`;
}

/**
 * Add by hand, "Add This Computer" or import: merges into an entry with the same digits. An import
 * keeps the file's ID text (`keepIdText`); other adds show the ID formatted.
 */
export function addEntry(
  list: readonly AddressBookEntry[],
  entry: NewEntry,
  nowMs: number,
  keepIdText = false,
): AddressBookEntry[] {
  const digits = digitsOf(entry.deviceId);
  const at = list.findIndex((e) => digits !== "" && digitsOf(e.deviceId) === digits);
  const fields = Object.fromEntries(Object.entries(entry).filter(([, v]) => v !== undefined)) as NewEntry;
  if (at >= 0) {
    const next = list.slice();
    next[at] = { ...list[at], ...fields, id: list[at].id, deviceId: list[at].deviceId };
    return next;
  }
  const added: AddressBookEntry = {
    name: "",
    os: "other",
    group: "",
    isOnline: false,
    isFavorite: false,
    ...fields,
    id: freshId(list, "dev-", nowMs),
    deviceId: keepIdText ? entry.deviceId : formatDeviceId(entry.deviceId),
  };
  return [added, ...list];
}

export const removeEntry = (list: readonly AddressBookEntry[], id: string) => list.filter((e) => e.id !== id);

export function toggleFavorite(list: readonly AddressBookEntry[], idOrDeviceId: string, nowMs: number): AddressBookEntry[] {
  const digits = digitsOf(idOrDeviceId);
  const matches = (e: AddressBookEntry) => e.id === idOrDeviceId || (digits !== "" && digitsOf(e.deviceId) === digits);
  if (list.some(matches)) return list.map((e) => (matches(e) ? { ...e, isFavorite: !e.isFavorite } : e));
  return [
    ...list,
    {
      id: freshId(list, "fav-", nowMs),
      name: `Device ${formatDeviceId(idOrDeviceId)}`,
      deviceId: formatDeviceId(idOrDeviceId),
      os: "other",
      group: "Favorites",
      isOnline: false,
      isFavorite: true,
    },
  ];
}

export interface SavedDevice {
  deviceId: string;
  name: string;
  unattendedPassword?: string;
  isFavorite: boolean;
  platform?: string;
}

/** The save dialog after a connection. */
export function saveAfterConnection(list: readonly AddressBookEntry[], saved: SavedDevice, nowMs: number): AddressBookEntry[] {
  const digits = digitsOf(saved.deviceId);
  const password = code(saved.unattendedPassword);
  const at = list.findIndex((e) => digitsOf(e.deviceId) === digits);
  if (at >= 0) {
    const next = list.slice();
    const { unattendedPassword: _old, ...rest } = list[at];
    next[at] = { ...rest, name: saved.name, isFavorite: saved.isFavorite, ...(password ? { unattendedPassword: password } : {}) };
    return next;
  }
  const added: AddressBookEntry = {
    id: freshId(list, "device-", nowMs),
    name: saved.name,
    deviceId: formatDeviceId(digits),
    os: osFromPlatform(saved.platform),
    group: "Cihazlarım",
    isOnline: true,
    isFavorite: saved.isFavorite,
    ...(password ? { unattendedPassword: password } : {}),
  };
  return [added, ...list];
}

export type CodeField = "pin" | "unattendedPassword";

export interface ConnectionNote {
  os: string;
  /** A typed code to keep, replacing the field an earlier attempt used. */
  save?: { field: CodeField; code: string; replaces?: CodeField };
}

/** The host greeted us: the entry is online, connected now, and may keep the typed code. */
export function noteConnection(list: readonly AddressBookEntry[], deviceId: string, note: ConnectionNote, nowIso: string) {
  const digits = digitsOf(deviceId);
  return list.map((e) => {
    if (digitsOf(e.deviceId) !== digits) return e;
    const next: AddressBookEntry = { ...e, os: note.os, isOnline: true, lastConnected: nowIso };
    if (note.save && note.save.code) {
      next[note.save.field] = note.save.code;
      if (note.save.replaces && note.save.replaces !== note.save.field) delete next[note.save.replaces];
    }
    return next;
  });
}

/** A pulled device with its codes opened: the vault's own device form. */
export type PulledDevice = VaultDevice;

/** The service's list merged into the local one by digits; local-only entries stay. */
export function mergePulled(local: readonly AddressBookEntry[], pulled: readonly PulledDevice[]): AddressBookEntry[] {
  const out = local.slice();
  for (const device of pulled) {
    if (isSample(device)) continue;
    const digits = digitsOf(device.deviceId);
    if (!digits) continue;
    const at = out.findIndex((e) => digitsOf(e.deviceId) === digits);
    const mine = at >= 0 ? out[at] : undefined;
    const pick = <K extends keyof PulledDevice & keyof AddressBookEntry>(k: K) => {
      const theirs = device[k];
      return theirs !== undefined && theirs !== null && theirs !== "" ? theirs : mine?.[k];
    };
    const merged: AddressBookEntry = {
      id: mine?.id ?? `cloud-${digits}`,
      name: text(device.name) || mine?.name || `Device ${formatDeviceId(digits)}`,
      deviceId: formatDeviceId(digits),
      os: text(device.os) || mine?.os || "other",
      group: mine?.group || "Cihazlarım",
      isOnline: mine?.isOnline ?? false,
      isFavorite: (typeof device.isFavorite === "boolean" ? device.isFavorite : mine?.isFavorite) === true,
    };
    for (const k of ["pin", "unattendedPassword", "location", "wallpaper"] as const) {
      const value = pick(k);
      if (typeof value === "string" && value !== "") merged[k] = value;
    }
    if (mine?.lastConnected) merged.lastConnected = mine.lastConnected;
    if (at >= 0) out[at] = merged;
    else out.push(merged);
  }
  return out;
}
