// The history of connections as a viewer: newest first, at most 50, kept in local storage.
import { readJson, storageKeys, writeJson } from "../storage";
import { isSample } from "./book";

export interface HistoryEntry {
  id: string;
  deviceId: string;
  name: string;
  os: string;
  date: string;
  duration: string;
}

export const historyLimit = 50;
export const inProgress = "In progress";

function clean(list: unknown): HistoryEntry[] | undefined {
  if (!Array.isArray(list)) return undefined;
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  return list
    .filter((h): h is Record<string, unknown> => typeof h === "object" && h !== null && !Array.isArray(h))
    .filter((h) => !isSample(h))
    .map((h) => ({ id: str(h.id), deviceId: str(h.deviceId), name: str(h.name), os: str(h.os) || "other", date: str(h.date), duration: str(h.duration) }))
    .slice(0, historyLimit);
}

export const readHistory = (): HistoryEntry[] => readJson(storageKeys.history, [], clean);

export function writeHistory(list: readonly HistoryEntry[]): void {
  if (!writeJson(storageKeys.history, list)) console.error("Failed to save history:", "storage refused the write");
}

export const addHistory = (list: readonly HistoryEntry[], entry: HistoryEntry) => [entry, ...list].slice(0, historyLimit);

export const updateHistory = (list: readonly HistoryEntry[], id: string, change: Partial<HistoryEntry>) =>
  list.map((h) => (h.id === id ? { ...h, ...change } : h));

export const removeHistory = (list: readonly HistoryEntry[], id: string) => list.filter((h) => h.id !== id);

/** "1h 5m", "3m 7s" or "42s", from milliseconds rounded to whole seconds. */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${s}s`;
}
