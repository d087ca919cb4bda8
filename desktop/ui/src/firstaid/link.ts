// A first-aid link from the helper's side: made at the web service, watched until the other
// computer answers or the link runs out, cancelled when the helper gives up on it.
import { ServiceError } from "../service/client";

export const statusEveryMs = 2_000;
export const countdownEveryMs = 500;

export interface HelpLink {
  token: string;
  secret: string;
  remainingMs: number;
}

export interface HelpReady {
  deviceId: string;
  pin: string;
  hostname: string;
  control: boolean;
}

export interface HelpClient {
  createHelpLink(token: string, name: string): Promise<HelpLink>;
  helpStatus(token: string, secret: string): Promise<{ state: string; deviceId?: string; pin?: string; hostname?: string; control?: boolean }>;
  cancelHelpLink(token: string, secret: string): Promise<void>;
}

export interface HelpLinkState {
  link: HelpLink | null;
  /** A failed creation: the service's text, else "" for the dialog's own. */
  error: string;
  failed: boolean;
  /** Creation time plus the link's remaining life; 0 once the service says it ran out. */
  deadline: number;
  used: boolean;
}

export interface HelpLinkDeps {
  client: HelpClient;
  token: string;
  helperName: string;
  now(): number;
  onChange(state: HelpLinkState): void;
  onReady(ready: HelpReady): void;
  onSignInRequired(): void;
}

/** "<base>/app/" with "help=" and the token, after "?" or, when the base holds one, "&". */
export function helpLinkText(base: string, token: string): string {
  const app = `${base}/app/`;
  return `${app}${app.includes("?") ? "&" : "?"}help=${encodeURIComponent(token)}`;
}

/** Whole seconds rounded up, as minutes and two-digit seconds. */
export function countdownText(remainingMs: number): string {
  const s = Math.max(0, Math.ceil(remainingMs / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export const initialHelpState: HelpLinkState = { link: null, error: "", failed: false, deadline: 0, used: false };

export const isExpired = (s: HelpLinkState, now: number) => s.link !== null && s.deadline - now <= 0;

export class HelpLinkRun {
  private state: HelpLinkState = initialHelpState;
  private closed = false;
  private round = 0;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly deps: HelpLinkDeps) {}

  get current(): HelpLinkState {
    return this.state;
  }

  private set(change: Partial<HelpLinkState>) {
    this.state = { ...this.state, ...change };
    this.deps.onChange(this.state);
  }

  /** Makes a new link, forgetting any held one ("New link" clears the used mark too). */
  async make(): Promise<void> {
    this.stopWatching();
    const round = ++this.round;
    this.set({ link: null, error: "", failed: false, deadline: 0, used: false });
    let link: HelpLink;
    try {
      link = await this.deps.client.createHelpLink(this.deps.token, this.deps.helperName);
    } catch (error) {
      if (this.closed || round !== this.round) return;
      if (error instanceof ServiceError && error.status === 401) return this.deps.onSignInRequired();
      this.set({ failed: true, error: error instanceof Error ? error.message : "" });
      return;
    }
    if (this.closed || round !== this.round) {
      this.deps.client.cancelHelpLink(link.token, link.secret).catch(() => {});
      return;
    }
    this.set({ link, deadline: this.deps.now() + link.remainingMs });
    void this.ask(round);
    this.timer = setInterval(() => void this.ask(round), statusEveryMs);
  }

  private async ask(round: number) {
    const link = this.state.link;
    if (this.closed || !link || this.state.used || round !== this.round) return;
    let answer: Awaited<ReturnType<HelpClient["helpStatus"]>>;
    try {
      answer = await this.deps.client.helpStatus(link.token, link.secret);
    } catch (error) {
      if (error instanceof ServiceError && error.status === 404 && round === this.round) this.set({ deadline: 0 });
      return;
    }
    if (this.closed || round !== this.round || this.state.used) return;
    if (answer.state === "ready" && answer.deviceId && answer.pin) {
      this.set({ used: true });
      this.stopWatching();
      this.deps.onReady({ deviceId: answer.deviceId, pin: answer.pin, hostname: answer.hostname ?? "", control: answer.control === true });
    } else if (answer.state === "expired") {
      this.set({ deadline: 0 });
      this.stopWatching();
    }
  }

  /** The dialog went away: a held link that led nowhere is cancelled. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.stopWatching();
    const { link, used } = this.state;
    if (link && !used) this.deps.client.cancelHelpLink(link.token, link.secret).catch(() => {});
  }

  private stopWatching() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}
