// The rules of the tunnel form: which rows count, which credential goes, and how a start that
// the other computer's account access refuses is retried with the saved code alone.
import { errorText, type Native, type TunnelInfo } from "../native";
import { digitsOnly } from "../viewer/constants";
import { recordRefusal } from "../viewer/refusals";

export interface ForwardRow {
  id: string;
  local_port: number;
  remote_host: string;
  remote_port: number;
}

export type CredentialKind = "pin" | "unattended" | null;

export interface TunnelFormState {
  targetId: string;
  targetName: string;
  credential: string;
  kind: CredentialKind;
  fromSaved: boolean;
  rows: ForwardRow[];
}

export const presets = [
  { label: "RDP", local: 13389, remote: 3389 },
  { label: "SSH", local: 2222, remote: 22 },
  { label: "VNC", local: 15900, remote: 5900 },
  { label: "HTTP", local: 8080, remote: 80 },
  { label: "Dev server", local: 3001, remote: 3000 },
  { label: "SMB", local: 14450, remote: 445 },
  { label: "Printer", local: 9100, remote: 9100 },
  { label: "Database", local: 15432, remote: 5432 },
] as const;

export const otherAccountRefusal = "This computer is signed in to another account, or its owner turned off account access";
export const wrongCode = "Wrong PIN or password";
export const tunnelPollMs = 2_000;

export const initialRows = (): ForwardRow[] => [{ id: "f1", local_port: 2222, remote_host: "127.0.0.1", remote_port: 22 }];

export const addedRow = (rows: readonly ForwardRow[], now: number): ForwardRow => ({
  id: `f${now}`,
  local_port: 10_000 + rows.length,
  remote_host: "127.0.0.1",
  remote_port: 80,
});

export const presetRow = (p: (typeof presets)[number], now: number): ForwardRow => ({
  id: `f${now}`,
  local_port: p.local,
  remote_host: "127.0.0.1",
  remote_port: p.remote,
});

const validPort = (n: number) => Number.isInteger(n) && n > 0 && n <= 65_535;

export function validRows(rows: readonly ForwardRow[]): ForwardRow[] {
  return rows
    .filter((r) => validPort(r.local_port) && validPort(r.remote_port) && r.remote_host.trim() !== "")
    .map((r) => ({ id: r.id, local_port: r.local_port, remote_host: r.remote_host.trim(), remote_port: r.remote_port }));
}

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${Math.max(0, Math.floor(n || 0))} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

export type StartOutcome =
  | { ok: true; info: TunnelInfo }
  | { ok: false; error: string; hint?: string; focusCredential?: boolean; textKey?: "auth.other_account" | "auth.wrong_code" };

export interface StartDeps {
  native: Native;
  signalUrl: string;
  /** The account access secret for a computer, or null (Algorithm of the connection screen). */
  accountSecret(digits: string): Promise<string | null>;
  accountToken(): string | null;
}

/** Checks the form and starts the tunnel; the outcome carries the text to show. */
export async function startTunnel(form: TunnelFormState, deps: StartDeps): Promise<StartOutcome> {
  const digits = digitsOnly(form.targetId);
  if (digits.length < 6) return { ok: false, error: "Enter the remote device ID" };
  const forwards = validRows(form.rows);
  if (forwards.length === 0) return { ok: false, error: "Add at least one port forward" };
  const credential = form.credential;
  let secret: string | null = null;
  if (credential === "" || form.fromSaved) {
    try {
      secret = await deps.accountSecret(digits);
    } catch {
      secret = null;
    }
  }
  if (credential === "" && !secret) return { ok: false, error: "Enter the remote PIN or unattended password" };

  const connect = (withSecret: string | null) =>
    deps.native.invoke("tunnel_connect", {
      args: {
        targetId: digits,
        targetName: form.targetName.trim() || digits,
        password: credential,
        authKind: credential !== "" ? form.kind : null,
        accountSecret: withSecret,
        accountToken: deps.accountToken(),
        forwards,
        signalUrl: deps.signalUrl,
      },
    });

  let failure: unknown;
  try {
    return { ok: true, info: await connect(secret) };
  } catch (error) {
    failure = error;
  }
  if (secret && errorText(failure) === otherAccountRefusal) {
    recordRefusal(digits, secret);
    if (credential !== "") {
      try {
        return { ok: true, info: await connect(null) };
      } catch (error) {
        failure = error;
      }
    }
  }
  const text = failureText(failure);
  if (text === otherAccountRefusal) return { ok: false, error: text, textKey: "auth.other_account", focusCredential: true };
  if (text === wrongCode) return { ok: false, error: text, textKey: "auth.wrong_code", focusCredential: true };
  return { ok: false, error: text };
}

function failureText(error: unknown): string {
  if (typeof error === "string" && error !== "") return error;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" && message !== "" ? message : "Tunnel failed";
}
