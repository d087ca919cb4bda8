// Remembers for a day that a device refused an account secret, so the next connection goes
// straight to the code. Only a short tag of the secret is kept, never the secret.
import { sha256 } from "@noble/hashes/sha2.js";
import { digitsOnly } from "./constants";

export const refusalsKey = "quorvane_account_refusals_v1";
export const refusalLifetimeMs = 86_400_000;

interface Refusal {
  at: number;
  tag: string;
}

type Refusals = Record<string, Refusal>;

let memory: Refusals | null = null;

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function secretTag(secret: string): string {
  const digest = sha256(new TextEncoder().encode(secret));
  return Array.from(digest.subarray(0, 8), (b) => b.toString(16).padStart(2, "0")).join("");
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function read(): Refusals {
  const s = storage();
  if (!s) return memory ?? {};
  try {
    const text = s.getItem(refusalsKey);
    if (text === null) return {};
    const value: unknown = JSON.parse(text);
    return isRecord(value) ? (value as Refusals) : {};
  } catch {
    return {};
  }
}

function write(all: Refusals, now: number): void {
  const kept: Refusals = {};
  for (const [id, entry] of Object.entries(all)) {
    if (!isRecord(entry) || typeof entry.at !== "number" || typeof entry.tag !== "string") continue;
    if (now - entry.at >= refusalLifetimeMs) continue;
    kept[id] = { at: entry.at, tag: entry.tag };
  }
  memory = kept;
  try {
    storage()?.setItem(refusalsKey, JSON.stringify(kept));
  } catch {
    // A full or locked storage: the in-memory copy stands for this page.
  }
}

export function recordRefusal(deviceId: string, secret: string, now = Date.now()): void {
  const all = read();
  all[digitsOnly(deviceId)] = { at: now, tag: secretTag(secret) };
  write(all, now);
}

export function isRefused(deviceId: string, secret: string, now = Date.now()): boolean {
  const entry = read()[digitsOnly(deviceId)];
  return (
    isRecord(entry) &&
    typeof entry.at === "number" &&
    entry.tag === secretTag(secret) &&
    now - entry.at < refusalLifetimeMs
  );
}

export function clearRefusals(): void {
  memory = null;
  try {
    storage()?.removeItem(refusalsKey);
  } catch {
    // Nothing stored that could be removed.
  }
}

export function isAuthFailure(code: string | null | undefined): boolean {
  return code === "AUTH_FAILED" || code === "ACCOUNT_AUTH_FAILED";
}
