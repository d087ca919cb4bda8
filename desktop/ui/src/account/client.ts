// The account operations over the web-service client: each derives what it sends from the
// password, which itself goes to the service only in the one-time upgrade of an older account.
import { createServiceClient, ServiceError, type ServiceClient, type User } from "../service/client";
import { deriveAccountKeys, deriveAuthKey, type AccountKeys } from "./keys";

export type SignIn = { user: User; keys: AccountKeys };
export type Registered = SignIn | { pending: true; sent: boolean };

/** Loopback hosts, where a password crosses no network. */
function isLoopback(hostname: string): boolean {
  const h = hostname.replace(/^\[|\]$/g, "").toLowerCase();
  return h === "localhost" || h.endsWith(".localhost") || h === "::1" || /^127\.\d+\.\d+\.\d+$/.test(h);
}

/** Whether a password may be sent to this base: only over TLS or to this computer. */
export function passwordMaySendTo(base: string | null): boolean {
  if (!base) return false;
  try {
    const url = new URL(base);
    return url.protocol === "https:" || (url.protocol === "http:" && isLoopback(url.hostname));
  } catch {
    return false;
  }
}

/** The signaling URL whose service base is `base`. */
export function signalUrlFor(base: string): string {
  return base.replace(/^https:/, "wss:").replace(/^http:/, "ws:").replace(/\/+$/, "") + "/ws";
}

const needsUpgrade = (e: unknown) => e instanceof ServiceError && e.code === "PASSWORD_UPGRADE";

export interface AccountClientOptions {
  /** The web service base, e.g. "https://example.net"; read at every call. */
  base: () => string | null;
  fetchFn?: typeof fetch;
}

export function createAccountClient(options: AccountClientOptions) {
  const service: ServiceClient = createServiceClient({
    signalUrl: () => {
      const base = options.base();
      return base ? signalUrlFor(base) : "";
    },
    fetchFn: options.fetchFn,
  });

  /** Sends derived values first; a "PASSWORD_UPGRADE" answer gets one repeat with the password. */
  async function withUpgrade<T>(first: () => Promise<T>, repeat: () => Promise<T>): Promise<T> {
    try {
      return await first();
    } catch (error) {
      if (!needsUpgrade(error) || !passwordMaySendTo(options.base())) throw error;
      return repeat();
    }
  }

  const trimmed = (email: string) => email.trim();

  return {
    service,
    base: options.base,
    async login(email: string, password: string): Promise<SignIn> {
      const { keys, authKey } = await deriveAccountKeys(email, password);
      const user = await withUpgrade(
        () => service.login(trimmed(email), authKey),
        () => service.login(trimmed(email), authKey, password),
      );
      return { user, keys };
    },
    async register(email: string, password: string, name: string): Promise<Registered> {
      const { keys, authKey } = await deriveAccountKeys(email, password);
      const answer = await service.register(trimmed(email), authKey, name);
      if ("verify" in answer) return { pending: true, sent: answer.sent };
      return { user: answer, keys };
    },
    async verifyEmail(email: string, code: string, password: string): Promise<SignIn> {
      const { keys, authKey } = await deriveAccountKeys(email, password);
      return { user: await service.verify(trimmed(email), code, authKey), keys };
    },
    resendConfirmation: (email: string) => service.resendVerification(trimmed(email)),
    async forgotPassword(email: string): Promise<boolean> {
      return (await service.forgot(trimmed(email))).configured;
    },
    async resetPassword(email: string, code: string, newPassword: string): Promise<void> {
      await service.reset(trimmed(email), code, await deriveAuthKey(email, newPassword));
    },
    async changePassword(token: string, email: string, current: string, next: string): Promise<AccountKeys> {
      const currentKey = await deriveAuthKey(email, current);
      const { keys, authKey } = await deriveAccountKeys(email, next);
      await withUpgrade(
        () => service.changePassword(token, currentKey, authKey),
        () => service.changePassword(token, currentKey, authKey, current),
      );
      return keys;
    },
    async deleteAccount(token: string, email: string, password: string): Promise<void> {
      const authKey = await deriveAuthKey(email, password);
      await withUpgrade(
        () => service.deleteAccount(token, authKey),
        () => service.deleteAccount(token, authKey, password),
      );
    },
    logout: (token: string) => service.logout(token),
    me: (token: string) => service.me(token),
    createHelpLink: service.helpCreate,
    helpStatus: service.helpStatus,
    cancelHelpLink: service.helpCancel,
    helpInfo: service.helpInfo,
    helpReady: service.helpReady,
    getDevices: service.addressBook,
    replaceDevices: service.saveAddressBook,
    /** The IDs online; any failure counts as none. */
    async presence(ids: readonly string[], token?: string | null): Promise<string[]> {
      return (await service.presence(ids, token)).online;
    },
    presenceDetails: service.presence,
  };
}

export type AccountClient = ReturnType<typeof createAccountClient>;
