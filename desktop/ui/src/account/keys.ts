// Account keys: the password becomes an auth key for the service, a vault key that seals saved
// codes, and an access key from which each computer's account access secret follows. The raw
// bytes live only while they are imported; the keys are non-extractable.
import { hkdf } from "@noble/hashes/hkdf.js";
import { scryptAsync } from "@noble/hashes/scrypt.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { fromBase64, toBase64, toBase64Url, utf8, wipe } from "./bytes";

// Shared by every copy of the interface that opens the same sealed codes.
const saltLabel = "quorvane-vault:";
const authLabel = "quorvane-auth-v1";
const vaultLabel = "quorvane-vault-v2";
const accessLabel = "quorvane-account-access-key-v1";
const accessSecretLabel = "quorvane-account-access-v1:";
const unlockLabel = "quorvane-vault-unlock";

const scryptOptions = { N: 1 << 15, r: 8, p: 1, dkLen: 32 };

export interface AccountKeys {
  vault: CryptoKey;
  access: CryptoKey;
  /** The master key, for codes sealed by older versions; only after the password was typed. */
  legacy?: CryptoKey;
}

export interface DerivedKeys {
  keys: AccountKeys;
  authKey: string;
}

export type SealField = "pin" | "unattended";

/** The AES-GCM additional data of one saved code. */
export const sealContext = (deviceDigits: string, field: SealField): string => `${deviceDigits}:${field}`;

export const normaliseEmail = (email: string): string => email.trim().toLowerCase();

async function masterKey(email: string, password: string): Promise<Uint8Array> {
  const salt = utf8(saltLabel + normaliseEmail(email));
  const secret = utf8(password);
  try {
    return await scryptAsync(secret, salt, scryptOptions);
  } finally {
    wipe(secret);
  }
}

const expand = (master: Uint8Array, label: string) => hkdf(sha256, master, undefined, utf8(label), 32);

async function importKeys(master: Uint8Array, withLegacy: boolean): Promise<DerivedKeys> {
  const auth = expand(master, authLabel);
  const vaultBytes = expand(master, vaultLabel);
  const accessBytes = expand(master, accessLabel);
  try {
    const subtle = crypto.subtle;
    const vault = await subtle.importKey("raw", vaultBytes, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
    const access = await subtle.importKey("raw", accessBytes, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    const keys: AccountKeys = { vault, access };
    if (withLegacy) {
      keys.legacy = await subtle.importKey("raw", master as Uint8Array<ArrayBuffer>, { name: "AES-GCM" }, false, ["decrypt"]);
    }
    return { keys, authKey: toBase64Url(auth) };
  } finally {
    wipe(auth, vaultBytes, accessBytes);
  }
}

/** Every key of the account, `legacy` included, and the auth key. */
export async function deriveAccountKeys(email: string, password: string): Promise<DerivedKeys> {
  const master = await masterKey(email, password);
  try {
    return await importKeys(master, true);
  } finally {
    wipe(master);
  }
}

/** Only the auth key: for a reset, a deletion and the current password of a change. */
export async function deriveAuthKey(email: string, password: string): Promise<string> {
  const master = await masterKey(email, password);
  const auth = expand(master, authLabel);
  try {
    return toBase64Url(auth);
  } finally {
    wipe(master, auth);
  }
}

/** Keys from a Base64 master key that an older version stored; null when it is not one. */
export async function accountKeysFromStoredMaster(stored: string): Promise<AccountKeys | null> {
  const master = fromBase64(stored.trim());
  if (!master || master.length !== 32) return null;
  try {
    return (await importKeys(master, true)).keys;
  } finally {
    wipe(master);
  }
}

export type RandomSource = (bytes: Uint8Array<ArrayBuffer>) => Uint8Array<ArrayBuffer>;
const platformRandom: RandomSource = (bytes) => crypto.getRandomValues(bytes);

/** A "v2:" text: Base64 of a fresh 12-byte IV, the ciphertext and its tag. */
export async function sealCode(
  keys: Pick<AccountKeys, "vault">,
  context: string,
  code: string,
  random: RandomSource = platformRandom,
): Promise<string> {
  const iv = random(new Uint8Array(12));
  const plain = utf8(code);
  try {
    const sealed = new Uint8Array(
      await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData: utf8(context) }, keys.vault, plain),
    );
    const out = new Uint8Array(12 + sealed.length);
    out.set(iv);
    out.set(sealed, 12);
    return "v2:" + toBase64(out);
  } finally {
    wipe(plain);
  }
}

/** The code, or null for another context, another key, a tampered or a malformed text. */
export async function openCode(keys: AccountKeys, context: string, sealed: unknown): Promise<string | null> {
  if (typeof sealed !== "string") return null;
  const key = sealed.startsWith("v2:") ? keys.vault : sealed.startsWith("v1:") ? keys.legacy : undefined;
  if (!key) return null;
  const bytes = fromBase64(sealed.slice(3));
  if (!bytes || bytes.length < 12 + 16) return null;
  try {
    const plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: bytes.subarray(0, 12), additionalData: utf8(context) },
      key,
      bytes.subarray(12),
    );
    return new TextDecoder("utf-8", { fatal: true }).decode(plain);
  } catch {
    return null;
  }
}

/** This account's secret for one computer: HMAC of the label and its digits, base64url. */
export async function accountAccessSecret(keys: Pick<AccountKeys, "access">, deviceId: string): Promise<string> {
  const digits = deviceId.replace(/\D/g, "");
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", keys.access, utf8(accessSecretLabel + digits)));
  return toBase64Url(mac);
}

/**
 * The held keys joined with the `legacy` key of a typed password, or null when the password is
 * not this account's. Checked here only: nothing goes to the service.
 */
export async function unlockOlderCodes(
  email: string,
  password: string,
  held: AccountKeys,
): Promise<AccountKeys | null> {
  const typed = (await deriveAccountKeys(email, password)).keys;
  const probe = await sealCode(typed, unlockLabel, unlockLabel);
  if ((await openCode({ vault: held.vault, access: held.access }, unlockLabel, probe)) !== unlockLabel) return null;
  return { vault: held.vault, access: held.access, legacy: typed.legacy };
}
