// The stored user record. Its token lives in the secret store, never in the record; a master key
// that older versions kept in it is read once for the migration and never written back.
import { readJson, storageKeys, writeJson } from "../storage";
import type { User } from "../service/client";
import { tokenSecret, type SecretStore } from "./secretStore";

export interface UserRecord {
  name: string;
  email: string;
  avatarUrl: string;
  isLoggedIn: boolean;
  cloudSync: boolean;
  syncedDevicesCount: number;
  token?: string;
  admin?: boolean;
  apiBase?: string;
}

export const defaultUser: UserRecord = {
  name: "",
  email: "",
  avatarUrl: "",
  isLoggedIn: false,
  cloudSync: false,
  syncedDevicesCount: 0,
};

export interface StoredUser {
  user: UserRecord;
  /** A Base64 master key from an older version, for the migration. */
  vaultKey: string | null;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

function readRecord(value: unknown, secrets: SecretStore): StoredUser | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  const vaultKey = typeof v.vaultKey === "string" && v.vaultKey !== "" ? v.vaultKey : null;
  const plainToken = str(v.token);
  const token = plainToken || secrets.get(tokenSecret) || "";
  const user: UserRecord = {
    name: str(v.name),
    email: str(v.email),
    avatarUrl: str(v.avatarUrl),
    isLoggedIn: v.isLoggedIn === true,
    cloudSync: v.cloudSync === true,
    syncedDevicesCount: typeof v.syncedDevicesCount === "number" ? v.syncedDevicesCount : 0,
    token,
    admin: v.admin === true,
    apiBase: str(v.apiBase),
  };
  const complete = user.email !== "" && user.isLoggedIn && token !== "";
  if (plainToken || vaultKey !== null) {
    // Move a plain token to protected storage and strip both from the record.
    writeUserRecord(complete ? user : defaultUser, secrets);
  }
  return { user: complete ? user : { ...defaultUser }, vaultKey: complete ? vaultKey : null };
}

export function readUserRecord(secrets: SecretStore): StoredUser {
  return readJson<StoredUser>(storageKeys.user, { user: { ...defaultUser }, vaultKey: null }, (v) =>
    readRecord(v, secrets),
  );
}

/** Writes the record without its token; the token goes to the secret store, or is removed. */
export function writeUserRecord(user: UserRecord, secrets: SecretStore): void {
  const { token, ...rest } = user;
  if (token) void secrets.set(tokenSecret, token);
  else void secrets.delete(tokenSecret);
  if (!writeJson(storageKeys.user, rest)) console.error("Failed to save user:", "storage refused the write");
}

/** The record of a sign-in at `apiBase`. */
export function userFromSignIn(answer: User, apiBase: string): UserRecord {
  return {
    name: answer.name || answer.email.split("@")[0],
    email: answer.email,
    avatarUrl: "",
    isLoggedIn: true,
    cloudSync: true,
    syncedDevicesCount: 0,
    token: answer.token,
    admin: answer.admin,
    apiBase,
  };
}

/** The token sessions and tunnels use: only for the base where the person signed in. */
export function accountTokenForSessions(user: UserRecord, currentBase: string | null): string | null {
  return user.isLoggedIn && user.token && user.apiBase === currentBase ? user.token : null;
}
