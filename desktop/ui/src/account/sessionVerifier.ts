// The periodic check that the account token still holds. A check that cannot reach the service
// leaves everything as it is and tries again sooner.
import { isSignedOut } from "../service/client";

export type CheckResult = "ok" | "revoked" | "offline";

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface SessionVerifierOptions {
  check(): Promise<CheckResult>;
  onVerified?(): void;
  onRevoked?(): void;
  intervalMs?: number;
  retryMs?: number;
  timers?: Timers;
}

const platformTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class SessionVerifier {
  private timer: unknown = null;
  private run = 0;
  private everVerified = false;
  verified = false;

  constructor(private readonly options: SessionVerifierOptions) {}

  start(): void {
    this.stop();
    const run = ++this.run;
    void this.checkNow(run);
  }

  stop(): void {
    this.run++;
    if (this.timer !== null) (this.options.timers ?? platformTimers).clearTimeout(this.timer);
    this.timer = null;
  }

  /** A token just issued by a sign-in needs no check now. */
  markVerified(): void {
    this.stop();
    this.verified = true;
    this.firstSuccess();
    this.schedule(++this.run, this.options.intervalMs ?? 600_000);
  }

  private firstSuccess() {
    if (this.everVerified) return;
    this.everVerified = true;
    this.options.onVerified?.();
  }

  private schedule(run: number, ms: number) {
    this.timer = (this.options.timers ?? platformTimers).setTimeout(() => {
      this.timer = null;
      if (run === this.run) void this.checkNow(run);
    }, ms);
  }

  private async checkNow(run: number): Promise<void> {
    let result: CheckResult;
    try {
      result = await this.options.check();
    } catch (error) {
      result = isSignedOut(error) ? "revoked" : "offline";
    }
    if (run !== this.run) return;
    if (result === "ok") {
      this.verified = true;
      this.firstSuccess();
      this.schedule(run, this.options.intervalMs ?? 600_000);
    } else if (result === "revoked") {
      this.verified = false;
      this.stop();
      this.options.onRevoked?.();
    } else {
      this.schedule(run, this.options.retryMs ?? 45_000);
    }
  }
}
