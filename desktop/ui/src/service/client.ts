// The client of the maker's web service: accounts, the synced address book, presence and
// first-aid links. Its base follows the signaling URL.
import { serviceBase } from "../settings/signalUrl";

export interface User {
  token: string;
  name: string;
  email: string;
  admin: boolean;
}

export interface Device {
  deviceId: string;
  name?: string;
  os?: string;
  location?: string;
  wallpaper?: string;
  pinEnc?: unknown;
  unattendedEnc?: unknown;
  isFavorite?: boolean;
  /** Older records hold their codes in plain. */
  pin?: string;
  unattendedPassword?: string;
}

/** A failed call: its text is shown to people. */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly code?: string,
  ) {
    super(message);
    this.name = "ServiceError";
  }
}

/** What "me" answers for a session that has ended on the server. */
export function isSignedOut(error: unknown): boolean {
  return error instanceof ServiceError && [401, 403, 404].includes(error.status);
}

function randomInstance(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(18));
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** This start's address-book instance: 18 random bytes, unpadded base64url. */
export const instance = randomInstance();

type Json = Record<string, unknown>;

export interface ClientOptions {
  /** The signaling URL in use; read at every call. */
  signalUrl: () => string;
  fetchFn?: typeof fetch;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

function readUser(a: Json): User {
  return { token: str(a.token), name: str(a.name), email: str(a.email), admin: a.admin === true };
}

/** The IDs presence asks about: distinct, digits only, at least 6 digits, at most `limit`. */
export function presenceIds(ids: readonly string[], signedIn: boolean): string[] {
  const out: string[] = [];
  for (const id of ids) {
    const digits = String(id).replace(/\D/g, "");
    if (digits.length >= 6 && !out.includes(digits)) out.push(digits);
  }
  return out.slice(0, signedIn ? 200 : 20);
}

export function createServiceClient(options: ClientOptions) {
  const fetchFn = options.fetchFn ?? ((...a: Parameters<typeof fetch>) => fetch(...a));

  async function call(method: "GET" | "POST", path: string, body?: Json, token?: string | null): Promise<Json> {
    const base = serviceBase(options.signalUrl());
    if (!base) throw new ServiceError("Request failed (0)", 0);
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await fetchFn(base + path, {
      method,
      headers,
      body: method === "POST" ? JSON.stringify(body ?? {}) : undefined,
    });
    let answer: Json = {};
    try {
      const parsed: unknown = JSON.parse(await response.text());
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) answer = parsed as Json;
    } catch {
      // Not JSON: counts as an empty answer.
    }
    if (!response.ok || answer.success === false) {
      const message = typeof answer.error === "string" && answer.error ? answer.error : `Request failed (${response.status})`;
      throw new ServiceError(message, response.status, typeof answer.code === "string" ? answer.code : undefined);
    }
    return answer;
  }

  const query = (path: string, params: Record<string, string>) => `${path}?${new URLSearchParams(params)}`;

  return {
    async login(email: string, authKey: string, password?: string): Promise<User> {
      const body: Json = { email, authKey };
      if (password !== undefined) body.password = password;
      return readUser(await call("POST", "/api/auth/login", body));
    },
    async register(email: string, authKey: string, name: string): Promise<User | { verify: true; sent: boolean }> {
      const a = await call("POST", "/api/auth/register", { email, authKey, name, confirm: 1 });
      if (a.verify === true && !a.token) return { verify: true, sent: a.sent === true };
      return readUser(a);
    },
    async verify(email: string, code: string, authKey: string): Promise<User> {
      return readUser(await call("POST", "/api/auth/verify", { email, code, authKey }));
    },
    async resendVerification(email: string): Promise<void> {
      await call("POST", "/api/auth/verify/resend", { email });
    },
    async forgot(email: string): Promise<{ configured: boolean }> {
      return { configured: (await call("POST", "/api/auth/forgot", { email })).configured === true };
    },
    async reset(email: string, code: string, newAuthKey: string): Promise<void> {
      await call("POST", "/api/auth/reset", { email, code, newAuthKey });
    },
    async changePassword(token: string, currentAuthKey: string, newAuthKey: string, currentPassword?: string): Promise<void> {
      const body: Json = { currentAuthKey, newAuthKey };
      if (currentPassword !== undefined) body.currentPassword = currentPassword;
      await call("POST", "/api/auth/change-password", body, token);
    },
    async deleteAccount(token: string, authKey: string, password?: string): Promise<void> {
      const body: Json = { authKey };
      if (password !== undefined) body.password = password;
      await call("POST", "/api/auth/delete-account", body, token);
    },
    async logout(token: string): Promise<void> {
      await call("POST", "/api/auth/logout", {}, token);
    },
    async me(token: string): Promise<User> {
      const user = readUser(await call("GET", "/api/auth/me", undefined, token));
      return { ...user, token: user.token || token };
    },
    async helpCreate(token: string, name: string): Promise<{ token: string; secret: string; remainingMs: number }> {
      const a = await call("POST", "/api/help/create", { name }, token);
      return { token: str(a.token), secret: str(a.secret), remainingMs: typeof a.remainingMs === "number" ? a.remainingMs : 0 };
    },
    async helpStatus(token: string, secret: string): Promise<{
      state: string; deviceId?: string; pin?: string; hostname?: string; control?: boolean;
    }> {
      try {
        const a = await call("POST", "/api/help/status", { token, secret });
        return {
          state: str(a.state),
          deviceId: str(a.deviceId) || undefined,
          pin: str(a.pin) || undefined,
          hostname: str(a.hostname) || undefined,
          control: typeof a.control === "boolean" ? a.control : undefined,
        };
      } catch (error) {
        if (error instanceof ServiceError && error.status === 404) return { state: "expired" };
        throw error;
      }
    },
    async helpCancel(token: string, secret: string): Promise<void> {
      await call("POST", "/api/help/cancel", { token, secret });
    },
    async helpInfo(token: string): Promise<{ state: string; helperName: string }> {
      const a = await call("GET", query("/api/help/info", { token }));
      return { state: str(a.state), helperName: str(a.helperName) };
    },
    async helpReady(body: {
      token: string; deviceId: string; deviceKey: string; pin: string; hostname: string; control: boolean;
    }): Promise<void> {
      await call("POST", "/api/help/ready", { ...body });
    },
    async addressBook(token: string): Promise<Device[]> {
      const a = await call("GET", query("/api/addressbook", { instance }), undefined, token);
      return Array.isArray(a.devices) ? (a.devices as Device[]) : [];
    },
    async saveAddressBook(token: string, devices: Device[]): Promise<Device[]> {
      const a = await call("POST", "/api/addressbook", { seal: 2, instance, devices }, token);
      return Array.isArray(a.devices) ? (a.devices as Device[]) : [];
    },
    /** Which of these devices are online; any failure counts as none. */
    async presence(ids: readonly string[], token?: string | null): Promise<{ online: string[]; accountAccess: string[] }> {
      const asked = presenceIds(ids, Boolean(token));
      if (asked.length === 0) return { online: [], accountAccess: [] };
      try {
        const a = await call("POST", "/api/presence", { ids: asked }, token);
        const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
        return { online: list(a.online), accountAccess: list(a.accountAccess) };
      } catch {
        return { online: [], accountAccess: [] };
      }
    },
  };
}

export type ServiceClient = ReturnType<typeof createServiceClient>;
