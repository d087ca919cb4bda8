// Timers for tests that run against real services: nothing fires until the test says so.
import type { Timers } from "./sessionVerifier";

export class ManualTimers implements Timers {
  private pending = new Map<number, { fn: () => void; ms: number }>();
  private next = 1;

  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.pending.set(id, { fn, ms });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.pending.delete(handle as number);
  }

  /** Runs every pending timer of this delay; true when there was one. */
  fire(ms: number): boolean {
    const due = [...this.pending].filter(([, t]) => t.ms === ms);
    for (const [id, t] of due) {
      this.pending.delete(id);
      t.fn();
    }
    return due.length > 0;
  }

  has(ms: number): boolean {
    return [...this.pending.values()].some((t) => t.ms === ms);
  }
}
