// Export and import of the address book as JSON files; exports carry no saved codes.
import { groupedByThree, type AddressBookEntry, type NewEntry } from "./book";

export const invalidJsonAlert = "Geçersiz JSON dosyası!";

export function exportFileName(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `quorvane_addressbook_${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.json`;
}

export function exportText(list: readonly AddressBookEntry[]): string {
  return JSON.stringify(list.map(({ pin: _p, unattendedPassword: _u, ...rest }) => rest), null, 2);
}

export class InvalidImportError extends Error {
  constructor() {
    super(invalidJsonAlert);
  }
}

/** The entries a file adds; the file's `deviceId` text is kept as it stands. */
export function importEntries(text: string): NewEntry[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new InvalidImportError();
  }
  const items: unknown[] = Array.isArray(parsed)
    ? parsed
    : parsed && typeof parsed === "object" && Array.isArray((parsed as { devices?: unknown }).devices)
      ? (parsed as { devices: unknown[] }).devices
      : [];
  const out: NewEntry[] = [];
  for (const item of items) {
    if (!item || typeof item !== "object") continue;
    const v = item as Record<string, unknown>;
    if (v.deviceId === undefined || v.deviceId === null || v.deviceId === "") continue;
    const deviceId = String(v.deviceId);
    const str = (x: unknown) => (typeof x === "string" && x !== "" ? x : undefined);
    out.push({
      name: str(v.name) ?? `Device ${groupedByThree(deviceId)}`,
      deviceId,
      pin: str(v.pin),
      os: str(v.os) ?? "other",
      group: str(v.group) ?? "Cihazlarım",
      location: str(v.location),
      isOnline: false,
      isFavorite: v.isFavorite === true,
    });
  }
  return out;
}

/** Offers the book as a download; its codes stay here. */
export function downloadExport(list: readonly AddressBookEntry[], now = new Date()): void {
  const url = URL.createObjectURL(new Blob([exportText(list)], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = exportFileName(now);
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/** The entries of a chosen file; a file that is not JSON shows the alert and adds nothing. */
export async function readImportFile(file: Blob, alert: (text: string) => void = (t) => window.alert(t)): Promise<NewEntry[]> {
  try {
    return importEntries(await file.text());
  } catch (error) {
    if (error instanceof InvalidImportError) alert(invalidJsonAlert);
    else console.error("Import failed:", error instanceof Error ? error.message : String(error));
    return [];
  }
}
