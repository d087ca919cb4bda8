// The file browser's panes and transfer list as hooks: what each pane shows, and the list of
// transfers the client reports, drawn at most once per animation frame.
import { useCallback, useEffect, useRef, useState } from "react";
import type { FilesClient, TransferItem } from "./filesClient";
import type { FileEntryWire } from "./messages";
import type { FilesProvider } from "./fileProviders";

export const logsPath = "quorvane-logs:";
export const maxShownTransfers = 50;

export interface Pane {
  path: string;
  parent: string | null;
  entries: FileEntryWire[];
  roots: FileEntryWire[];
  loading: boolean;
  error: string | null;
}

export const emptyPane: Pane = { path: "", parent: null, entries: [], roots: [], loading: false, error: null };

export type Text = (key: string, fallback: string) => string;

/** A new item first, a known one in place; the list never holds more than 50. */
export function mergeTransfer(list: TransferItem[], item: TransferItem): TransferItem[] {
  const at = list.findIndex((t) => t.id === item.id);
  if (at >= 0) return list.map((t, i) => (i === at ? item : t));
  return [item, ...list].slice(0, maxShownTransfers);
}

export const isRunning = (t: TransferItem) => t.status === "queued" || t.status === "transferring";

export function transferPercent(t: TransferItem): number {
  if (t.size > 0) return Math.min(100, Math.round((t.transferred_bytes / t.size) * 100));
  return t.status === "completed" ? 100 : 0;
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export function useRemotePane(remote: FilesClient | null, allowed: boolean, text: Text) {
  const [pane, setPane] = useState<Pane>(emptyPane);
  const [transfers, setTransfers] = useState<TransferItem[]>([]);
  const pending = useRef<TransferItem[]>([]);
  const frame = useRef<number | null>(null);

  useEffect(() => {
    if (!remote) {
      setPane(emptyPane);
      return;
    }
    setPane({ ...emptyPane, roots: remote.roots });
    setTransfers([...remote.transfers.values()].reverse().slice(0, maxShownTransfers));
    const flush = () => {
      frame.current = null;
      const items = pending.current.splice(0);
      setTransfers((list) => items.reduce(mergeTransfer, list));
    };
    const offs = [
      remote.on("roots", (roots: FileEntryWire[]) => setPane((p) => ({ ...p, roots }))),
      remote.on("listing", (path: string, parent: string | null, entries: FileEntryWire[]) =>
        setPane((p) => ({ ...p, path, parent, entries, loading: false, error: null })),
      ),
      remote.on("error", (path: string, error: string) =>
        setPane((p) => ({
          ...p,
          loading: false,
          error:
            path === logsPath
              ? text(
                  "files.logs_old_host",
                  "The remote computer runs an older Quorvane that cannot share its logs. Update Quorvane there, then try again.",
                )
              : error,
        })),
      ),
      remote.on("transfer", (item: TransferItem) => {
        pending.current.push(item);
        if (frame.current !== null) return;
        if (typeof requestAnimationFrame === "function") frame.current = requestAnimationFrame(flush);
        else flush();
      }),
    ];
    if (allowed) {
      setPane((p) => ({ ...p, loading: true }));
      remote.listDirectory("");
    }
    return () => {
      offs.forEach((off) => off());
      if (frame.current !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame.current);
      frame.current = null;
      pending.current = [];
    };
    // The text function changes with the language only; a new one must not list again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [remote, allowed]);

  const navigate = useCallback(
    (path: string) => {
      if (!remote) return;
      setPane((p) => ({ ...p, loading: true, error: null }));
      remote.listDirectory(path);
    },
    [remote],
  );
  const clearFinished = useCallback(() => setTransfers((list) => list.filter(isRunning)), []);
  return { pane, transfers, navigate, clearFinished };
}

export function useLocalPane(local: FilesProvider) {
  const [pane, setPane] = useState<Pane>(emptyPane);
  const load = useCallback(
    async (path: string) => {
      setPane((p) => ({ ...p, loading: true, error: null }));
      try {
        const roots = await local.roots();
        if (local.kind === "native") {
          const listing = await local.list(path);
          setPane({ ...listing, roots, loading: false, error: null });
        } else {
          setPane({ ...emptyPane, roots });
        }
      } catch (error) {
        setPane((p) => ({ ...p, loading: false, error: errorMessage(error) }));
      }
    },
    [local],
  );
  useEffect(() => {
    void load("");
  }, [load]);
  return { pane, load };
}

/** Whether the browser shows its phone layout: a coarse pointer on a small screen, or data-phone. */
export function useNarrow(): boolean {
  const query = "(pointer: coarse) and (max-width: 1024px)";
  const check = () =>
    (typeof matchMedia === "function" && matchMedia(query).matches) || document.documentElement.hasAttribute("data-phone");
  const [narrow, setNarrow] = useState(check);
  useEffect(() => {
    const update = () => setNarrow(check());
    const media = typeof matchMedia === "function" ? matchMedia(query) : null;
    media?.addEventListener?.("change", update);
    window.addEventListener("resize", update);
    update();
    return () => {
      media?.removeEventListener?.("change", update);
      window.removeEventListener("resize", update);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return narrow;
}
