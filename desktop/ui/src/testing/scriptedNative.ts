// A scripted program for tests: each command answers from a handler (a value, or a throw for a
// refusal); commands without one reject as the real bridge does for an unknown name.
import { createNative, type Native } from "../native";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Scripted {
  native: Native;
  calls: Array<{ name: string; args: Record<string, unknown> }>;
  names(): string[];
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  listeners: Map<string, Set<(e: { event: string; payload: unknown }) => void>>;
}

export function scriptedNative(handlers: Record<string, Handler> = {}): Scripted {
  const calls: Scripted["calls"] = [];
  const listeners: Scripted["listeners"] = new Map();
  const scripted: Scripted = {
    calls,
    handlers,
    listeners,
    names: () => calls.map((c) => c.name),
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, payload });
    },
    native: createNative({
      invoke: async (name, args = {}) => {
        calls.push({ name, args });
        const handler = scripted.handlers[name];
        if (!handler) throw `Command ${name} not found`;
        return handler(args);
      },
      listen: async (event, handler) => {
        const set = listeners.get(event) ?? new Set();
        set.add(handler);
        listeners.set(event, set);
        return () => set.delete(handler);
      },
    }),
  };
  return scripted;
}

export const refuse = (text: string): Handler => () => {
  throw text;
};
