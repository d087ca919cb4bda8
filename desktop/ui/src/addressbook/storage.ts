// The stored address book and its owner. Saved codes never go into local storage: they live in
// the secret store under their device's digits and field, and plain ones found in an older list
// are moved there.
import { codeSecret, type SecretStore } from "../account/secretStore";
import { readJson, readText, storageKeys, writeJson, writeText } from "../storage";
import { cleanEntries, digitsOf, type AddressBookEntry } from "./book";

const codePrefix = "code:";

/** The stored list with its codes from the secret store. */
export function readAddressBook(secrets: SecretStore): AddressBookEntry[] {
  let hadPlain = false;
  const list = readJson(storageKeys.addressBook, [] as AddressBookEntry[], (v) => {
    hadPlain = Array.isArray(v) && v.some((e) => e && typeof e === "object" && (e.pin || e.unattendedPassword));
    return cleanEntries(v);
  });
  const withCodes = list.map((entry) => {
    const digits = digitsOf(entry.deviceId);
    const pin = entry.pin ?? secrets.get(codeSecret(digits, "pin"));
    const unattended = entry.unattendedPassword ?? secrets.get(codeSecret(digits, "unattended"));
    const out = { ...entry };
    if (pin) out.pin = pin;
    if (unattended) out.unattendedPassword = unattended;
    return out;
  });
  if (hadPlain) writeAddressBook(withCodes, secrets);
  return withCodes;
}

/** Stores the list without its codes, and brings the secret store's codes in line with it. */
export function writeAddressBook(list: readonly AddressBookEntry[], secrets: SecretStore): void {
  const wanted = new Map<string, string>();
  for (const e of list) {
    const digits = digitsOf(e.deviceId);
    if (e.pin) wanted.set(codeSecret(digits, "pin"), e.pin);
    if (e.unattendedPassword) wanted.set(codeSecret(digits, "unattended"), e.unattendedPassword);
  }
  for (const name of secrets.names()) if (name.startsWith(codePrefix) && !wanted.has(name)) void secrets.delete(name);
  for (const [name, value] of wanted) void secrets.set(name, value);
  const stored = list.map(({ pin: _p, unattendedPassword: _u, ...rest }) => rest);
  if (!writeJson(storageKeys.addressBook, stored)) console.error("Failed to save address book:", "storage refused the write");
}

export const readOwner = (): string => readText(storageKeys.addressBookOwner) ?? "";

export function writeOwner(owner: string): void {
  writeText(storageKeys.addressBookOwner, owner);
}

/** Empties the book: its stored list, its owner and every saved code. */
export function clearStoredAddressBook(secrets: SecretStore): void {
  for (const name of secrets.names()) if (name.startsWith(codePrefix)) void secrets.delete(name);
  try {
    localStorage.removeItem(storageKeys.addressBook);
    localStorage.removeItem(storageKeys.addressBookOwner);
  } catch {
    // Storage refused: the lists in memory are empty all the same.
  }
}

/**
 * At start: a book owned by an account other than the signed-in one, or a pulled book without
 * owner while nobody is signed in, starts empty.
 */
export function bookKeptAtStart(list: readonly AddressBookEntry[], owner: string, signedInEmail: string): boolean {
  if (owner) return owner === signedInEmail && signedInEmail !== "";
  return signedInEmail !== "" || !list.some((e) => e.id.startsWith("cloud-"));
}
