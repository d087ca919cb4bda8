// The address book with the account: the pull after sign-in, the push 800 ms after the last
// change, and the presence poll every 5 seconds.
import type { AccountClient } from "../account/client";
import type { AccountKeys } from "../account/keys";
import type { Timers } from "../account/sessionVerifier";
import { CodeVault } from "../account/vault";
import { ServiceError } from "../service/client";
import { digitsOf, mergePulled, type AddressBookEntry } from "./book";

export const pushDelayMs = 800;
export const presenceEveryMs = 5000;

const platformTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface SyncInputs {
  token: string | null;
  /** Normalised e-mail of the signed-in account. */
  email: string;
  base: string | null;
  keys: AccountKeys | null;
  keysReady: boolean;
}

export interface SyncDeps {
  client: () => AccountClient;
  vault: CodeVault;
  list(): readonly AddressBookEntry[];
  setList(list: AddressBookEntry[]): void;
  setOwner(email: string): void;
  /** After a pull: the number of service devices and the older codes counted. */
  onPulled(serviceCount: number, olderCodes: number): void;
  onPushed(count: number): void;
  onSignedOut(): void;
  timers?: Timers;
}

const sameInputs = (a: SyncInputs, b: SyncInputs) =>
  a.token === b.token && a.email === b.email && a.base === b.base && a.keys === b.keys && a.keysReady === b.keysReady;

export class AddressBookSync {
  private inputs: SyncInputs = { token: null, email: "", base: null, keys: null, keysReady: false };
  private pulledToken: string | null = null;
  private pushTimer: unknown = null;
  private round = 0;
  private running = new Set<Promise<void>>();

  constructor(private readonly deps: SyncDeps) {}

  /** Settles once the pulls and pushes under way have ended. */
  async settled(): Promise<void> {
    while (this.running.size > 0) await Promise.all([...this.running]);
  }

  private track(work: Promise<void>) {
    this.running.add(work);
    void work.finally(() => this.running.delete(work));
  }

  private get timers() {
    return this.deps.timers ?? platformTimers;
  }

  /** New inputs: a changed token, base or key set pulls again. */
  update(next: SyncInputs): void {
    const before = this.inputs;
    if (sameInputs(before, next)) return;
    this.inputs = next;
    if (next.token !== before.token || next.base !== before.base) this.pulledToken = null;
    this.round++;
    this.cancelPush();
    if (next.token && next.keysReady) this.track(this.pull());
  }

  /** The list changed here: push once it has been quiet for 800 ms. */
  listChanged(): void {
    if (!this.inputs.token || this.pulledToken !== this.inputs.token) return;
    this.cancelPush();
    const round = this.round;
    this.pushTimer = this.timers.setTimeout(() => {
      this.pushTimer = null;
      if (round === this.round) this.track(this.push());
    }, pushDelayMs);
  }

  /** Drops the work under way and forgets the inputs, so that the next `update` starts again. */
  dispose(): void {
    this.round++;
    this.cancelPush();
    this.inputs = { token: null, email: "", base: null, keys: null, keysReady: false };
    this.pulledToken = null;
  }

  private cancelPush() {
    if (this.pushTimer !== null) this.timers.clearTimeout(this.pushTimer);
    this.pushTimer = null;
  }

  private async pull(): Promise<void> {
    const round = this.round;
    const { token, keys, email } = this.inputs;
    if (!token) return;
    try {
      const devices = await this.deps.client().getDevices(token);
      if (round !== this.round) return;
      const opened = await this.deps.vault.open(devices.filter((d) => d && typeof d === "object"), keys);
      if (round !== this.round) return;
      this.pulledToken = token;
      this.deps.setOwner(email);
      this.deps.setList(mergePulled(this.deps.list(), opened.devices));
      this.deps.onPulled(opened.devices.length, opened.olderCodes);
    } catch (error) {
      if (round !== this.round) return;
      console.error("[CloudSync] pull failed:", error instanceof Error ? error.message : String(error));
      if (error instanceof ServiceError && error.status === 401) this.deps.onSignedOut();
    }
  }

  private async push(): Promise<void> {
    const round = this.round;
    const { token, keys } = this.inputs;
    if (!token) return;
    const list = this.deps.list();
    try {
      const sealed = await this.deps.vault.seal(list, keys);
      if (round !== this.round) return;
      await this.deps.client().replaceDevices(token, sealed.devices);
      if (round !== this.round) return;
      sealed.commit();
      this.deps.onPushed(list.length);
    } catch (error) {
      console.error("[CloudSync] push failed:", error instanceof Error ? error.message : String(error));
    }
  }
}

export interface PresenceDeps {
  client: () => AccountClient;
  list(): readonly AddressBookEntry[];
  setList(list: AddressBookEntry[]): void;
  token(): string | null;
  timers?: Timers;
}

/** Asks at once and every 5 s while the book has entries; restart it when the base or count changes. */
export class PresencePoller {
  private timer: unknown = null;
  private round = 0;

  constructor(private readonly deps: PresenceDeps) {}

  private get timers() {
    return this.deps.timers ?? platformTimers;
  }

  restart(): void {
    this.stop();
    if (this.deps.list().length === 0) return;
    void this.poll(++this.round);
  }

  stop(): void {
    this.round++;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private async poll(round: number): Promise<void> {
    const ids = this.deps.list().map((e) => digitsOf(e.deviceId));
    let online: Set<string>;
    try {
      online = new Set(await this.deps.client().presence(ids, this.deps.token()));
    } catch {
      online = new Set();
    }
    if (round !== this.round) return;
    const list = this.deps.list();
    if (list.some((e) => e.isOnline !== online.has(digitsOf(e.deviceId)))) {
      this.deps.setList(list.map((e) => ({ ...e, isOnline: online.has(digitsOf(e.deviceId)) })));
    }
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (round === this.round) void this.poll(round);
    }, presenceEveryMs);
  }
}
