// Values every viewer-side object shares.
import type { SessionPermissions } from "../native/types";

export interface IceServerRecord {
  urls: string[];
  username?: string;
  credential?: string;
}

/** A session's rights before the host's Hello says otherwise. */
export const defaultPermissions: SessionPermissions = Object.freeze({
  keyboard_mouse: false,
  clipboard: false,
  file_transfer: false,
  system_keys: false,
  tunneling: false,
});

/** Payload bytes of one file-transfer chunk. */
export const fileChunkBytes = 12_288;

// The three STUN host names are a build setting (VITE_QUORVANE_STUN_HOSTS, comma-separated);
// tests and benches name addresses of their own network, so nothing goes to a public server.
const env = import.meta.env as Record<string, string | undefined>;
const stunHosts = (env.VITE_QUORVANE_STUN_HOSTS || "stun1.quorvane.example,stun2.quorvane.example,stun3.quorvane.example")
  .split(",")
  .map((h) => h.trim())
  .filter((h) => h !== "");

/** The last resort of every ICE choice: one entry of STUN URLs on port 19302, no credentials. */
export const defaultIceServers: readonly IceServerRecord[] = Object.freeze([
  { urls: stunHosts.slice(0, 3).map((h) => `stun:${h}:19302`) },
]);

export const channelLabels = {
  input: "input",
  control: "control",
  files: "files",
  tiles: "tiles",
  tilesSync: "tiles-sync",
} as const;

export const iceRequestTimeoutMs = 3_000;
export const iceFetchTimeoutMs = 4_000;
export const maxIceServers = 16;
export const maxIceUrls = 8;
export const signalingConnectTimeoutMs = 15_000;
export const keepAliveMs = 15_000;

/** The decimal digits of a text, in order. */
export function digitsOnly(text: string | null | undefined): string {
  return (text ?? "").replace(/[^0-9]/g, "");
}

/** Nine digits as three groups of three; any other count as the bare digits. */
export function formatDeviceId(text: string | null | undefined): string {
  const d = digitsOnly(text);
  return d.length === 9 ? `${d.slice(0, 3)} ${d.slice(3, 6)} ${d.slice(6)}` : d;
}
