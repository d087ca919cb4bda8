// The main window's rules for starting a connection: which credential a start uses, the texts
// it shows, and the small layout and search rules of the screens. Pure functions.
import { accountAccessSecret, type AccountKeys } from "../account/keys";
import { digitsOf, formatDeviceId, type AddressBookEntry, type CodeField } from "../addressbook/book";
import type { DeviceIdentity } from "../native";
import { trimWhiteSpace } from "../viewer/pake";
import { isRefused } from "../viewer/refusals";

export type ConnectMode = "control" | "view" | "file";

export type Credential =
  | { kind: "typed"; code: string }
  | { kind: "saved"; code: string; secretKind: "unattended" | "pin"; field: CodeField; accountSecret: string | null }
  | { kind: "account"; accountSecret: string }
  | { kind: "ask" };

/** The entry's saved code: its unattended password, else its PIN. */
export function savedCode(entry: AddressBookEntry | undefined): { code: string; field: CodeField } | null {
  if (entry?.unattendedPassword) return { code: entry.unattendedPassword, field: "unattendedPassword" };
  if (entry?.pin) return { code: entry.pin, field: "pin" };
  return null;
}

export interface AccountSecretSource {
  keys: AccountKeys | null;
  token: string | null;
  presenceDetails(ids: readonly string[], token: string): Promise<{ online: string[]; accountAccess: string[] }>;
  now?: number;
}

/**
 * The account access secret for one computer: only with keys and a token, when the service says
 * the computer takes account access, and when that secret was not refused there within a day.
 */
export async function offeredAccountSecret(digits: string, source: AccountSecretSource | null): Promise<string | null> {
  if (!source?.keys || !source.token) return null;
  let answer: { accountAccess: string[] };
  try {
    answer = await source.presenceDetails([digits], source.token);
  } catch {
    return null;
  }
  if (!answer.accountAccess.some((id) => digitsOf(id) === digits)) return null;
  const secret = await accountAccessSecret(source.keys, digits);
  return isRefused(digits, secret, source.now) ? null : secret;
}

/** Which credential a start uses; the account secret is looked up only when needed. */
export async function chooseCredential(
  typed: string,
  entry: AddressBookEntry | undefined,
  accountSecret: () => Promise<string | null>,
): Promise<Credential> {
  const code = trimWhiteSpace(typed);
  const saved = savedCode(entry);
  if (code !== "" && code !== saved?.code) return { kind: "typed", code };
  const secret = await accountSecret();
  if (saved) {
    return {
      kind: "saved",
      code: saved.code,
      secretKind: saved.field === "unattendedPassword" ? "unattended" : "pin",
      field: saved.field,
      accountSecret: secret,
    };
  }
  if (secret) return { kind: "account", accountSecret: secret };
  return { kind: "ask" };
}

/** The name this computer gives itself to the host. */
export function callerName(identity: DeviceIdentity | null): string {
  if (!identity) return "Quorvane Desktop";
  return `${identity.hostname} (${formatDeviceId(identity.device_id)})`;
}

/** Quick connect's ID field: digits only, at most nine, grouped by three as they are typed. */
export function formatIdEntry(text: string): string {
  const d = digitsOf(text).slice(0, 9);
  if (d.length <= 3) return d;
  if (d.length <= 6) return `${d.slice(0, 3)} ${d.slice(3)}`;
  return `${d.slice(0, 3)} ${d.slice(3, 6)} ${d.slice(6)}`;
}

export const osName = (os: string): string =>
  os === "windows" ? "Windows" : os === "linux" ? "Linux" : os === "mac" ? "macOS" : os === "other" ? "Other" : os;

export type BookFilter = "all" | "online" | "offline" | "favorites" | "mine" | "work" | "servers";

export const bookFilters: readonly BookFilter[] = ["all", "online", "offline", "favorites", "mine", "work", "servers"];

export function matchesFilter(e: AddressBookEntry, filter: BookFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "online":
      return e.isOnline;
    case "offline":
      return !e.isOnline;
    case "favorites":
      return e.isFavorite;
    case "mine":
      return e.group === "Cihazlarım" || (e.location ?? "").includes("Bu Bilgisayar");
    case "work":
      return e.group === "Work";
    case "servers":
      return e.group === "Servers";
  }
}

/** The search: the name or group ignoring case, or the ID text as typed. */
export function matchesSearch(e: AddressBookEntry, query: string): boolean {
  if (query === "") return true;
  const q = query.toLowerCase();
  return e.name.toLowerCase().includes(q) || e.deviceId.includes(query) || e.group.toLowerCase().includes(q);
}

/** The web application's link that adds this computer to the opener's book. */
export function webLink(base: string, entry: Pick<AddressBookEntry, "deviceId" | "name">): string {
  return `${base}/app/?id=${digitsOf(entry.deviceId)}&name=${encodeURIComponent(entry.name)}&add=true`;
}

/** The options menu of a home card: beside the button, inside the window. */
export function menuPosition(
  button: { right: number; top: number },
  window: { width: number; height: number },
): { left: number; bottom: number } {
  const left = Math.max(16, Math.min(button.right - 224, window.width - 240));
  const bottom = Math.max(16, window.height - button.top + 10);
  return { left, bottom };
}

/** Up to four entries of the book that were connected, newest first. */
export function recentConnections(list: readonly AddressBookEntry[]): AddressBookEntry[] {
  const time = (e: AddressBookEntry) => (e.lastConnected ? Date.parse(e.lastConnected) : NaN);
  return list
    .filter((e) => Number.isFinite(time(e)))
    .sort((a, b) => time(b) - time(a))
    .slice(0, 4);
}
