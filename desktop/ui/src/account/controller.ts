// The account as the interface lives it: the user record, the held keys, the session check,
// account access on this computer, the address book with its sync and presence, and the history.
// One per interface; screens read its snapshot and call its operations.
import type { Native } from "../native";
import { isSignedOut, type User } from "../service/client";
import * as book from "../addressbook/book";
import type { AddressBookEntry } from "../addressbook/book";
import * as history from "../addressbook/history";
import type { HistoryEntry } from "../addressbook/history";
import {
  bookKeptAtStart, clearStoredAddressBook, readAddressBook, readOwner, writeAddressBook, writeOwner,
} from "../addressbook/storage";
import { AddressBookSync, PresencePoller } from "../addressbook/sync";
import { AccountAccessRunner, accountAccessSwitchOn, writeAccountAccessSwitch } from "./access";
import { createAccountClient, type AccountClient } from "./client";
import { accountKeysFromStoredMaster, normaliseEmail, unlockOlderCodes, type AccountKeys } from "./keys";
import { clearAccountKeys, loadAccountKeys, saveAccountKeys } from "./keysDb";
import type { SecretStore } from "./secretStore";
import { SessionVerifier, type Timers } from "./sessionVerifier";
import {
  accountTokenForSessions, defaultUser, readUserRecord, userFromSignIn, writeUserRecord, type UserRecord,
} from "./user";
import { CodeVault } from "./vault";

export const signInAgainVaultText = "Sign in again to use your saved codes and account access.";
export const signedOutText = "Signed out. Please sign in again.";

export interface AccountSnapshot {
  user: UserRecord;
  keysReady: boolean;
  hasKeys: boolean;
  verified: boolean;
  switchOn: boolean;
  /** Codes of older versions waiting for the password; 0 when the dialog is not due. */
  olderCodes: number;
  book: AddressBookEntry[];
  history: HistoryEntry[];
}

export interface ControllerDeps {
  secrets: SecretStore;
  native: Pick<Native, "invoke"> | null;
  /** The web service base of the current signaling URL. */
  base(): string | null;
  deviceId(): string | null;
  clearRefusals(): void;
  setStatus(text: string): void;
  now?: () => number;
  timers?: Timers;
  fetchFn?: typeof fetch;
}

export class AccountController {
  private snapshot: AccountSnapshot;
  private listeners = new Set<() => void>();
  private clients = new Map<string, AccountClient>();
  private keys: AccountKeys | null = null;
  private keysEmail = "";
  private pendingMaster: string | null;
  private olderDismissed = false;
  private keysRound = 0;
  private verifierToken: string | null = null;
  /** A token that a sign-in just issued, which needs no check. */
  private issuedToken: string | null = null;
  private verifier: SessionVerifier | null = null;
  private lastAccess = "";
  private lastPresence = "";
  private keysWork: Promise<void> = Promise.resolve();
  readonly vault = new CodeVault();
  private readonly access: AccountAccessRunner | null;
  private readonly sync: AddressBookSync;
  private readonly presence: PresencePoller;

  constructor(private readonly deps: ControllerDeps) {
    const stored = readUserRecord(deps.secrets);
    this.pendingMaster = stored.vaultKey;
    const signedIn = stored.user.isLoggedIn ? normaliseEmail(stored.user.email) : "";
    let list = readAddressBook(deps.secrets);
    if (!bookKeptAtStart(list, readOwner(), signedIn)) {
      clearStoredAddressBook(deps.secrets);
      list = [];
    }
    this.snapshot = {
      user: stored.user,
      keysReady: false,
      hasKeys: false,
      verified: false,
      switchOn: accountAccessSwitchOn(),
      olderCodes: 0,
      book: list,
      history: history.readHistory(),
    };
    this.access = deps.native ? new AccountAccessRunner(deps.native) : null;
    this.sync = new AddressBookSync({
      client: () => this.client(),
      vault: this.vault,
      list: () => this.snapshot.book,
      setList: (l) => this.setBook(l),
      setOwner: (email) => writeOwner(email),
      onPulled: (count, older) => {
        this.setUser({ ...this.snapshot.user, syncedDevicesCount: count, cloudSync: true });
        if (older > 0 && !this.olderDismissed) this.set({ olderCodes: older });
      },
      onPushed: (count) => {
        if (this.snapshot.user.syncedDevicesCount !== count) this.setUser({ ...this.snapshot.user, syncedDevicesCount: count });
      },
      onSignedOut: () => this.signOut("server"),
      timers: deps.timers,
    });
    this.presence = new PresencePoller({
      client: () => this.client(),
      list: () => this.snapshot.book,
      setList: (l) => this.setBook(l, false),
      token: () => this.sessionToken(),
      timers: deps.timers,
    });
  }

  // --- React's external store ---
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getSnapshot = () => this.snapshot;

  private set(change: Partial<AccountSnapshot>) {
    this.snapshot = { ...this.snapshot, ...change };
    for (const l of this.listeners) l();
  }

  /** Starts the work that follows the stored state; call again when base or device ID change. */
  refresh(): void {
    this.holdKeys();
    this.followSession();
    this.followSync();
    this.followPresence();
    void this.evaluateAccess();
  }

  /** Settles once the key loading, pulls and pushes under way have ended. */
  async settled(): Promise<void> {
    await this.keysWork;
    await this.sync.settled();
  }

  /** Stops every timer and request; a later `refresh` starts them again. */
  dispose(): void {
    this.verifier?.stop();
    this.verifier = null;
    this.sync.dispose();
    this.presence.stop();
    this.lastPresence = "";
    this.lastAccess = "";
  }

  client(base: string | null = this.deps.base()): AccountClient {
    const key = base ?? "";
    let c = this.clients.get(key);
    if (!c) {
      c = createAccountClient({ base: () => base, fetchFn: this.deps.fetchFn });
      this.clients.set(key, c);
    }
    return c;
  }

  /** The token that connections and tunnels carry; null unless signed in at this base. */
  sessionToken(): string | null {
    return accountTokenForSessions(this.snapshot.user, this.deps.base());
  }

  accountKeys(): AccountKeys | null {
    return this.keys;
  }

  // --- user record and keys ---
  private setUser(user: UserRecord) {
    const before = this.snapshot.user;
    const beforeEmail = before.isLoggedIn ? normaliseEmail(before.email) : "";
    const afterEmail = user.isLoggedIn ? normaliseEmail(user.email) : "";
    writeUserRecord(user, this.deps.secrets);
    this.set({ user });
    if (beforeEmail && beforeEmail !== afterEmail) {
      const owner = readOwner();
      if (owner === beforeEmail) this.clearBook();
    }
    if (beforeEmail !== afterEmail || before.token !== user.token) this.refresh();
  }

  private holdKeys() {
    const { user } = this.snapshot;
    const email = user.isLoggedIn && user.token ? normaliseEmail(user.email) : "";
    if (!email) {
      if (this.keys || this.snapshot.keysReady) {
        this.keys = null;
        this.keysEmail = "";
        this.set({ keysReady: false, hasKeys: false });
      }
      return;
    }
    if (this.keysEmail === email && this.snapshot.keysReady) return;
    const round = ++this.keysRound;
    const token = user.token;
    this.keysWork = (async () => {
      let keys = await loadAccountKeys(email);
      if (this.pendingMaster) {
        const migrated = await accountKeysFromStoredMaster(this.pendingMaster);
        if (migrated) {
          keys = migrated;
          await saveAccountKeys(email, migrated);
        }
        this.pendingMaster = null;
      }
      if (round !== this.keysRound || this.snapshot.user.token !== token) return;
      this.hold(email, keys);
      if (!keys) this.deps.setStatus(signInAgainVaultText);
    })();
  }

  private hold(email: string, keys: AccountKeys | null) {
    this.keysRound++;
    this.keys = keys;
    this.keysEmail = email;
    this.set({ keysReady: true, hasKeys: keys !== null });
    this.followSync();
    void this.evaluateAccess();
  }

  /** A sign-in, creation or confirmation succeeded. */
  async completeSignIn(answer: User, keys: AccountKeys): Promise<void> {
    const base = this.deps.base() ?? "";
    const user = userFromSignIn(answer, base);
    const email = normaliseEmail(user.email);
    const owner = readOwner();
    if (owner && owner !== email) this.clearBook();
    this.issuedToken = user.token ?? null;
    this.deps.clearRefusals();
    this.keys = keys;
    this.keysEmail = email;
    this.keysRound++;
    this.snapshot = { ...this.snapshot, keysReady: true, hasKeys: true, verified: true };
    void saveAccountKeys(email, keys);
    this.setUser(user);
  }

  /** The password changed: the new keys seal the whole book, which is uploaded at once. */
  async passwordChanged(keys: AccountKeys): Promise<void> {
    const { user } = this.snapshot;
    const email = normaliseEmail(user.email);
    this.hold(email, keys);
    await saveAccountKeys(email, keys);
    const token = user.token;
    if (!token) return;
    try {
      const sealed = await this.vault.seal(this.snapshot.book, keys);
      await this.client().replaceDevices(token, sealed.devices);
      sealed.commit();
    } catch (error) {
      console.error("[CloudSync] push failed:", error instanceof Error ? error.message : String(error));
    }
  }

  /**
   * Signing out: "panel" and "deletion" by the person, "server" when the service no longer
   * knows the token. Account access ends through the decision that follows.
   */
  signOut(_why: "panel" | "deletion" | "server"): void {
    this.verifier?.stop();
    this.verifier = null;
    this.verifierToken = null;
    this.issuedToken = null;
    this.setUser({ ...defaultUser });
    this.set({ verified: false, olderCodes: 0 });
    this.olderDismissed = false;
    void clearAccountKeys();
    this.deps.clearRefusals();
    this.vault.reset();
  }

  // --- session check ---
  private followSession() {
    const { user } = this.snapshot;
    const token = user.isLoggedIn && user.token ? user.token : null;
    if (token === null) {
      this.verifier?.stop();
      this.verifier = null;
      if (this.snapshot.verified) this.set({ verified: false });
      return;
    }
    if (this.verifier && this.verifierToken === token) return;
    this.verifier?.stop();
    const justIssued = this.issuedToken === token;
    this.issuedToken = null;
    this.verifierToken = token;
    const client = this.client(user.apiBase || this.deps.base());
    const verifier = new SessionVerifier({
      check: async () => {
        try {
          const answer = await client.me(token);
          const current = this.snapshot.user;
          if (current.token === token) {
            this.setUser({ ...current, name: answer.name || current.name, email: answer.email || current.email, admin: answer.admin, token: answer.token || token });
          }
          return "ok";
        } catch (error) {
          return isSignedOut(error) ? "revoked" : "offline";
        }
      },
      onVerified: () => {
        this.set({ verified: true });
        void this.evaluateAccess();
      },
      onRevoked: () => {
        if (this.verifier !== verifier) return;
        this.set({ verified: false });
        if (this.snapshot.user.token === token) {
          this.deps.setStatus(signedOutText);
          this.signOut("server");
        }
      },
      timers: this.deps.timers,
    });
    this.verifier = verifier;
    if (justIssued) verifier.markVerified();
    else {
      this.set({ verified: false });
      verifier.start();
    }
  }

  // --- account access ---
  setSwitch(on: boolean): void {
    writeAccountAccessSwitch(on);
    this.set({ switchOn: on });
    void this.evaluateAccess();
  }

  private async evaluateAccess() {
    const deviceId = this.deps.deviceId();
    if (!this.access || !deviceId) return;
    const s = this.snapshot;
    const inputs = { signedInWithToken: s.user.isLoggedIn && !!s.user.token, switchOn: s.switchOn, verified: s.verified, keys: this.keys };
    const key = [deviceId, inputs.signedInWithToken, inputs.switchOn, inputs.verified, this.keysEmail, inputs.keys !== null, s.user.token].join("|");
    if (key === this.lastAccess) return;
    this.lastAccess = key;
    await this.access.apply(deviceId, inputs);
  }

  // --- older codes ---
  dismissOlderCodes(): void {
    this.olderDismissed = true;
    this.set({ olderCodes: 0 });
  }

  /** "ok", "wrong" (not this account's password) or "failed". */
  async openOlderCodes(password: string): Promise<"ok" | "wrong" | "failed"> {
    const held = this.keys;
    const email = this.snapshot.user.email;
    if (!held) return "failed";
    try {
      const joined = await unlockOlderCodes(email, password, held);
      if (!joined) return "wrong";
      this.dismissOlderCodes();
      this.hold(normaliseEmail(email), joined);
      return "ok";
    } catch {
      return "failed";
    }
  }

  // --- address book ---
  private followSync() {
    const { user } = this.snapshot;
    this.sync.update({
      token: user.isLoggedIn && user.token ? user.token : null,
      email: normaliseEmail(user.email),
      base: this.deps.base(),
      keys: this.keys,
      keysReady: this.snapshot.keysReady,
    });
  }

  private followPresence() {
    const key = `${this.deps.base()}|${this.snapshot.book.length}`;
    if (key === this.lastPresence) return;
    this.lastPresence = key;
    this.presence.restart();
  }

  private setBook(list: AddressBookEntry[], changed = true) {
    writeAddressBook(list, this.deps.secrets);
    this.set({ book: list });
    this.followPresence();
    if (changed) this.sync.listChanged();
  }

  private now() {
    return (this.deps.now ?? Date.now)();
  }

  updateBook(change: (list: readonly AddressBookEntry[], nowMs: number) => AddressBookEntry[]): void {
    this.setBook(change(this.snapshot.book, this.now()));
  }

  addEntry = (entry: book.NewEntry) => this.updateBook((l, ms) => book.addEntry(l, entry, ms));
  removeEntry = (id: string) => this.updateBook((l) => book.removeEntry(l, id));
  toggleFavorite = (id: string) => this.updateBook((l, ms) => book.toggleFavorite(l, id, ms));
  saveAfterConnection = (saved: book.SavedDevice) => this.updateBook((l, ms) => book.saveAfterConnection(l, saved, ms));
  noteConnection = (deviceId: string, note: book.ConnectionNote) =>
    this.updateBook((l, ms) => book.noteConnection(l, deviceId, note, new Date(ms).toISOString()));
  importEntries = (entries: book.NewEntry[]) =>
    this.updateBook((l, ms) => entries.reduce<AddressBookEntry[]>((acc, e) => book.addEntry(acc, e, ms, true), [...l]));

  clearBook(): void {
    clearStoredAddressBook(this.deps.secrets);
    this.set({ book: [] });
    this.followPresence();
  }

  // --- history ---
  updateHistory(change: (list: readonly HistoryEntry[]) => HistoryEntry[]): void {
    const list = change(this.snapshot.history);
    history.writeHistory(list);
    this.set({ history: list });
  }
}
