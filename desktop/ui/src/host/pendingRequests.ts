// The requests waiting for the person at this computer. They are kept outside the root's state:
// a request then renders its dialog alone, not every screen under the root, and reaches the
// screen with the next frame.
import { createContext, useContext, useSyncExternalStore } from "react";
import type { IncomingRequest } from "../native";
import { pendingReducer, type RootAction } from "../root/state";

export class PendingRequests {
  private list: IncomingRequest[] = [];
  private readonly listeners = new Set<() => void>();

  readonly snapshot = (): IncomingRequest[] => this.list;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Takes every action the root takes; only those about requests change the list. */
  apply(action: RootAction): void {
    const next = pendingReducer(this.list, action);
    if (next === this.list) return;
    this.list = next;
    for (const listener of [...this.listeners]) listener();
  }
}

export const PendingRequestsContext = createContext<PendingRequests | null>(null);

export function usePendingRequests(): IncomingRequest[] {
  const store = useContext(PendingRequestsContext);
  if (!store) throw new Error("usePendingRequests outside ApplicationRoot");
  return useSyncExternalStore(store.subscribe, store.snapshot);
}
