// The file browser: this computer (or this browser) beside the host's shared folders, with the
// transfer list; on a phone, the host's side alone with a transfer drawer.
import { useState, type ReactNode } from "react";
import { ArrowUp, File, FileArchive, FileCode, FileImage, FileText, Folder, FolderPlus, RefreshCw, Trash2, X } from "lucide-react";
import type { FilesClient, FileSource, TransferItem } from "./filesClient";
import { fileIcon, formatModified, formatSize, joinPath, type FileIconKind } from "./fileFormat";
import type { FilesProvider } from "./fileProviders";
import type { FileEntryWire } from "./messages";
import { isRunning, logsPath, transferPercent, useLocalPane, useNarrow, useRemotePane, type Pane, type Text } from "./fileBrowserState";

export interface FileBrowserProps {
  remote: FilesClient | null;
  remoteName: string;
  remoteAllowed: boolean;
  local: FilesProvider;
  isDrawer?: boolean;
  onClose?: () => void;
  text?: Text;
}

const icons: Record<FileIconKind, typeof File> = {
  folder: Folder,
  image: FileImage,
  archive: FileArchive,
  code: FileCode,
  document: FileText,
  file: File,
};

const fallbackText: Text = (_key, fallback) => fallback;

/** In the host's pane a file at the top (empty folder) is named alone. */
const remoteJoin = (folder: string, name: string) => (folder === "" ? name : joinPath(folder, name));
const ignore = () => undefined;

export function FileBrowser(props: FileBrowserProps) {
  const { remote, remoteName, remoteAllowed, local, isDrawer, onClose } = props;
  const text = props.text ?? fallbackText;
  const narrow = useNarrow();
  const remoteSide = useRemotePane(remote, remoteAllowed, text);
  const localSide = useLocalPane(local);
  const [remoteSelected, setRemoteSelected] = useState<FileEntryWire | null>(null);
  const [localSelected, setLocalSelected] = useState<FileEntryWire | null>(null);
  const [deleting, setDeleting] = useState(false);
  const canTransfer = remote !== null && remoteAllowed;
  const rPane = remoteSide.pane;
  const lPane = localSide.pane;

  const goRemote = (path: string) => {
    setRemoteSelected(null);
    remoteSide.navigate(path);
  };

  const upload = async () => {
    if (!canTransfer) return;
    let sources: FileSource[] = [];
    if (local.kind === "browser") sources = await local.pickFiles();
    else if (localSelected && !localSelected.is_dir) sources = [local.sourceFor(localSelected)];
    const folder = rPane.path;
    for (const source of sources) {
      remote.upload(source, remoteJoin(folder, source.name)).then(() => remote.listDirectory(folder), ignore);
    }
  };

  const download = () => {
    if (!canTransfer || !remoteSelected || remoteSelected.is_dir) return;
    const native = local.kind === "native";
    const localPath = lPane.path;
    const sink = local.sinkFor(remoteSelected.name, native ? localPath : null);
    remote.download(remoteSelected.path, sink).then(() => {
      if (native) void localSide.load(localPath);
    }, ignore);
  };

  const remoteNewFolder = () => {
    if (!canTransfer) return;
    const name = window.prompt(text("files.new_folder_prompt", "New folder name"));
    if (name) remote.createDirectory(remoteJoin(rPane.path, name));
  };

  const remoteDelete = () => {
    if (!canTransfer || !remoteSelected) return;
    if (!window.confirm(`Delete "${remoteSelected.name}" on ${remoteName}?`)) return;
    remote.deleteEntry(remoteSelected.path);
    setRemoteSelected(null);
  };

  const localNewFolder = async () => {
    if (local.kind !== "native") return;
    const name = window.prompt(text("files.new_folder_prompt", "New folder name"));
    if (!name) return;
    try {
      await local.createDirectory(joinPath(lPane.path, name));
    } finally {
      await localSide.load(lPane.path);
    }
  };

  const localDelete = async () => {
    if (local.kind !== "native" || !localSelected) return;
    if (!window.confirm(`Delete "${localSelected.name}" on this computer?`)) return;
    setDeleting(true);
    try {
      await local.deleteEntry(localSelected.path);
    } catch {
      // The reload below shows what is there.
    } finally {
      setLocalSelected(null);
      setDeleting(false);
      await localSide.load(lPane.path);
    }
  };

  const cancel = (id: string) => remote?.cancel(id);

  if (narrow) {
    return (
      <NarrowBrowser
        {...{ remote, remoteName, remoteAllowed, text, onClose, isDrawer }}
        pane={rPane}
        transfers={remoteSide.transfers}
        selected={remoteSelected}
        onSelect={setRemoteSelected}
        onOpen={goRemote}
        onSend={() => void upload()}
        onGet={download}
        onNewFolder={remoteNewFolder}
        onDelete={remoteDelete}
        onCancel={cancel}
        onClear={remoteSide.clearFinished}
        canSend={canTransfer && (local.kind === "browser" || (localSelected !== null && !localSelected.is_dir))}
      />
    );
  }

  const badge = !remote ? "Channel connecting..." : remoteAllowed ? "Channel open" : "Blocked by host";
  return (
    <section className={`file-browser${isDrawer ? " drawer" : ""}`} aria-label={text("files.title", "File Transfer")}>
      <header>
        <div>
          <h2>{text("files.title", "File Transfer")}</h2>
          <p>{text("files.subtitle", "Encrypted peer-to-peer transfer over the WebRTC data channel")}</p>
        </div>
        <span className="badge" data-testid="channel-badge">{badge}</span>
        {onClose && (
          <button type="button" aria-label="Close" onClick={onClose}>
            <X size={16} />
          </button>
        )}
      </header>
      <div className="panes">
        <div className="pane local" aria-label={local.label}>
          <h3>{local.label}</h3>
          {local.kind === "native" ? (
            <>
              <Toolbar
                pane={lPane}
                onRoot={(p) => void localSide.load(p)}
                onUp={() => lPane.parent !== null && void localSide.load(lPane.parent)}
                onRefresh={() => void localSide.load(lPane.path)}
                onNewFolder={() => void localNewFolder()}
                onDelete={() => void localDelete()}
                deleteDisabled={!localSelected || deleting}
              />
              <EntryList
                pane={lPane}
                selected={localSelected}
                onSelect={setLocalSelected}
                onOpen={(e) => void localSide.load(e.path)}
                empty="Empty folder"
              />
            </>
          ) : (
            <div className="browser-kind">
              <p>Uploads use the browser file picker; downloads are saved to your browser's download folder.</p>
              <button type="button" disabled={!canTransfer} onClick={() => void upload()}>
                Choose files to send →
              </button>
            </div>
          )}
        </div>
        <div className="pane-actions">
          <button type="button" onClick={() => void upload()} disabled={!canTransfer}>
            {local.kind === "native" ? "Upload →" : "Send →"}
          </button>
          <button type="button" onClick={download} disabled={!canTransfer || !remoteSelected || remoteSelected.is_dir}>
            {`← Download to ${local.kind === "native" ? "this folder" : "browser"}`}
          </button>
        </div>
        <div className="pane remote" aria-label={remoteName}>
          <h3>{remoteName}</h3>
          {!remote ? (
            <p className="notice">Waiting for the file channel...</p>
          ) : !remoteAllowed ? (
            <p className="notice">The host has not allowed file transfer for this session.</p>
          ) : (
            <>
              <Toolbar
                pane={rPane}
                logs={rPane.roots.length > 0 ? text("files.quorvane_logs", "Quorvane logs") : undefined}
                onRoot={goRemote}
                onUp={() => rPane.parent !== null && goRemote(rPane.parent)}
                onRefresh={() => goRemote(rPane.path)}
                onNewFolder={remoteNewFolder}
                onDelete={remoteDelete}
                deleteDisabled={!remoteSelected}
              />
              <EntryList
                pane={rPane}
                selected={remoteSelected}
                onSelect={setRemoteSelected}
                onOpen={(e) => goRemote(e.path)}
                empty={text("files.empty_folder", "Remote folder is empty")}
              />
            </>
          )}
        </div>
      </div>
      <TransferList
        transfers={remoteSide.transfers}
        onCancel={cancel}
        onClear={remoteSide.clearFinished}
        title={`${text("files.transfers", "Transfers")} (${remoteSide.transfers.length})`}
        none={text("files.none", "No transfers yet")}
      />
      <footer>{local.kind === "native" ? "Double-click folders to open" : "Files never touch a server"}</footer>
    </section>
  );
}

function Toolbar(props: {
  pane: Pane;
  logs?: string;
  onRoot(path: string): void;
  onUp(): void;
  onRefresh(): void;
  onNewFolder(): void;
  onDelete(): void;
  deleteDisabled: boolean;
}) {
  const { pane } = props;
  return (
    <div className="pane-toolbar">
      <div className="roots">
        {pane.roots.map((r) => (
          <button type="button" key={r.path} onClick={() => props.onRoot(r.path)}>
            {r.name}
          </button>
        ))}
        {props.logs && (
          <button type="button" onClick={() => props.onRoot(logsPath)}>
            {props.logs}
          </button>
        )}
      </div>
      <div className="path-row">
        <button type="button" aria-label="Up" disabled={pane.parent === null} onClick={props.onUp}>
          <ArrowUp size={14} />
        </button>
        <span className="path-box">{pane.path === "" ? "~" : pane.path}</span>
        <button type="button" aria-label="Refresh" onClick={props.onRefresh}>
          <RefreshCw size={14} />
        </button>
        <button type="button" aria-label="New folder" onClick={props.onNewFolder}>
          <FolderPlus size={14} />
        </button>
        <button type="button" aria-label="Delete" disabled={props.deleteDisabled} onClick={props.onDelete}>
          <Trash2 size={14} />
        </button>
      </div>
    </div>
  );
}

function EntryList(props: {
  pane: Pane;
  selected: FileEntryWire | null;
  onSelect(e: FileEntryWire): void;
  onOpen(e: FileEntryWire): void;
  empty: string;
}) {
  const { pane } = props;
  if (pane.loading) return <p className="notice">Loading...</p>;
  if (pane.error !== null) return <p className="notice error" role="alert">{pane.error}</p>;
  if (pane.entries.length === 0) return <p className="notice">{props.empty}</p>;
  return (
    <ul className="entries" role="listbox">
      {pane.entries.map((e) => (
        <EntryRow
          key={e.path}
          entry={e}
          selected={props.selected?.path === e.path}
          onClick={() => props.onSelect(e)}
          onDoubleClick={() => e.is_dir && props.onOpen(e)}
        />
      ))}
    </ul>
  );
}

function EntryRow(props: { entry: FileEntryWire; selected: boolean; onClick(): void; onDoubleClick?(): void; extra?: ReactNode }) {
  const { entry } = props;
  const Icon = icons[fileIcon(entry)];
  return (
    <li
      role="option"
      aria-selected={props.selected}
      className={props.selected ? "selected" : undefined}
      onClick={props.onClick}
      onDoubleClick={props.onDoubleClick}
    >
      <Icon size={16} aria-hidden />
      <span className="name">{entry.name}</span>
      <span className="modified">{formatModified(entry.modified_at)}</span>
      <span className="size">{entry.is_dir ? "--" : formatSize(entry.size)}</span>
    </li>
  );
}

function statusText(t: TransferItem, text: Text, narrow: boolean): string {
  if (t.status === "completed") return narrow ? text("files.done", "Done") : "Completed";
  if (t.status === "failed") return t.error || (narrow ? text("files.failed", "Failed") : "Failed");
  if (t.status === "cancelled") return narrow ? text("files.cancelled", "Cancelled") : "Cancelled";
  return `${transferPercent(t)}% • ${formatSize(t.speed_bps)}/s`;
}

function TransferList(props: {
  transfers: TransferItem[];
  onCancel(id: string): void;
  onClear(): void;
  title: string;
  none: string;
  narrow?: boolean;
  text?: Text;
}) {
  const text = props.text ?? fallbackText;
  return (
    <div className="transfers" aria-label="transfers">
      <div className="transfers-head">
        <h3>{props.title}</h3>
        <button type="button" onClick={props.onClear}>
          Clear finished
        </button>
      </div>
      {props.transfers.length === 0 ? (
        <p className="notice">{props.none}</p>
      ) : (
        <ul>
          {props.transfers.map((t) => (
            <li key={t.id} data-status={t.status}>
              <span className="direction">{t.direction === "download" ? "↓" : "↑"}</span>
              <span className="name">{t.file_name}</span>
              <span className="size">{formatSize(t.size)}</span>
              <span className="state">{statusText(t, text, props.narrow ?? false)}</span>
              {isRunning(t) && (
                <button type="button" aria-label={`Cancel ${t.file_name}`} onClick={() => props.onCancel(t.id)}>
                  <X size={12} />
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function NarrowBrowser(props: {
  remote: FilesClient | null;
  remoteName: string;
  remoteAllowed: boolean;
  text: Text;
  onClose?: () => void;
  isDrawer?: boolean;
  pane: Pane;
  transfers: TransferItem[];
  selected: FileEntryWire | null;
  onSelect(e: FileEntryWire | null): void;
  onOpen(path: string): void;
  onSend(): void;
  onGet(): void;
  onNewFolder(): void;
  onDelete(): void;
  onCancel(id: string): void;
  onClear(): void;
  canSend: boolean;
}) {
  const { pane, text, selected } = props;
  const running = props.transfers.filter(isRunning).length;
  const [drawerOpen, setDrawerOpen] = useState(false);
  const open = drawerOpen || running > 0;
  const ready = props.remote !== null && props.remoteAllowed;
  const sep = pane.path.includes("\\") && !pane.path.includes("/") ? "\\" : "/";
  const parts = pane.path === "" || pane.path === logsPath ? [] : pane.path.split(/[/\\]/).filter((p) => p !== "");
  const crumbs = parts.map((name, i) => {
    const joined = parts.slice(0, i + 1).join(sep);
    return { name, path: pane.path.startsWith(sep) ? sep + joined : sep === "\\" && i === 0 ? `${joined}\\` : joined };
  });
  const count = running > 0 ? `${running}/${props.transfers.length}` : `${props.transfers.length}`;

  let body: ReactNode;
  if (!props.remote) body = <p className="notice">{text("files.connecting", "Connecting the file channel...")}</p>;
  else if (!props.remoteAllowed)
    body = <p className="notice">{text("files.blocked", "The host has not allowed file transfer for this session.")}</p>;
  else if (pane.loading) body = <p className="notice">{text("files.loading", "Loading...")}</p>;
  else if (pane.error !== null) body = <p className="notice error" role="alert">{pane.error}</p>;
  else
    body = (
      <ul className="entries" role="listbox">
        {pane.parent !== null && (
          <li role="option" aria-selected={false} onClick={() => props.onOpen(pane.parent!)}>
            <Folder size={16} aria-hidden />
            <span className="name">..</span>
          </li>
        )}
        {pane.entries.length === 0 && <li className="notice">{text("files.empty_folder", "Remote folder is empty")}</li>}
        {pane.entries.map((e) => (
          <EntryRow
            key={e.path}
            entry={e}
            selected={selected?.path === e.path}
            onClick={() => (e.is_dir ? props.onOpen(e.path) : props.onSelect(selected?.path === e.path ? null : e))}
          />
        ))}
      </ul>
    );

  return (
    <section className="file-browser narrow" aria-label={text("files.title", "Files")}>
      <header>
        <h2>{text("files.title", "Files")}</h2>
        {props.onClose && (
          <button type="button" aria-label="Close" onClick={props.onClose}>
            <X size={16} />
          </button>
        )}
      </header>
      {ready && (
        <nav className="breadcrumb" aria-label="breadcrumb">
          <button type="button" onClick={() => props.onOpen("")}>
            {props.remoteName}
          </button>
          {crumbs.map((c) => (
            <button type="button" key={c.path} onClick={() => props.onOpen(c.path)}>
              {c.name}
            </button>
          ))}
        </nav>
      )}
      {ready && pane.parent === null && (
        <div className="roots">
          {pane.roots.map((r) => (
            <button type="button" key={r.path} onClick={() => props.onOpen(r.path)}>
              {r.name}
            </button>
          ))}
          {pane.roots.length > 0 && (
            <button type="button" onClick={() => props.onOpen(logsPath)}>
              {text("files.quorvane_logs", "Quorvane logs")}
            </button>
          )}
        </div>
      )}
      {body}
      <div className="narrow-bar">
        <button type="button" disabled={!props.canSend} onClick={props.onSend}>
          {text("files.send", "Send")}
        </button>
        <button type="button" disabled={!ready || !selected || selected.is_dir} onClick={props.onGet}>
          {text("files.get", "Get")}
        </button>
        <button type="button" aria-label="New folder" disabled={!ready} onClick={props.onNewFolder}>
          <FolderPlus size={16} />
        </button>
        <button type="button" aria-label="Delete" disabled={!ready || !selected} onClick={props.onDelete}>
          <Trash2 size={16} />
        </button>
        <button type="button" aria-label="Refresh" disabled={!ready} onClick={() => props.onOpen(pane.path)}>
          <RefreshCw size={16} />
        </button>
      </div>
      <button type="button" className="transfer-drawer-toggle" aria-expanded={open} onClick={() => setDrawerOpen(!drawerOpen)}>
        {text("files.transfers", "Transfers")} <span data-testid="transfer-count">{count}</span>
      </button>
      {open && (
        <TransferList
          transfers={props.transfers}
          onCancel={props.onCancel}
          onClear={props.onClear}
          title={text("files.transfers", "Transfers")}
          none={text("files.none", "No transfers yet")}
          narrow
          text={text}
        />
      )}
    </section>
  );
}
