// The client of the host's "files" channel: listings, folder operations, downloads written to a
// sink strictly in arrival order, and uploads paced by the host's acknowledgements.
import { fileChunkBytes } from "./constants";
import { Emitter } from "./emitter";
import { fromBase64, toBase64Chunked } from "./fileBytes";
import { payloadOf, textField, type FileEntryWire } from "./messages";

export type TransferStatus = "queued" | "transferring" | "completed" | "failed" | "cancelled";

export interface TransferItem {
  id: string;
  file_name: string;
  direction: "download" | "upload";
  size: number;
  transferred_bytes: number;
  speed_bps: number;
  status: TransferStatus;
  remote_path: string;
  error?: string;
}

/** Where an upload's bytes come from. */
export interface FileSource {
  name: string;
  size: number;
  read(offset: number, length: number): Promise<Uint8Array>;
}

/** Where a download's bytes go. */
export interface FileSink {
  write(bytes: Uint8Array): Promise<void>;
  finish(): Promise<void>;
  abort(reason: string): Promise<void>;
}

/** Unacknowledged upload chunks at most. */
export const maxUnackedChunks = 8;
export const connectionClosed = "Connection closed";
export const incompleteDownload = "Incomplete download";
/** The host's answer to every request while file transfer is not permitted. */
export const transferNotPermitted = "File transfer is not permitted by the host";

// Acks at or above this are not chunk indexes: the host's "no chunk yet" is the largest u64.
const largestSafeIndex = 2 ** 53 - 1;

interface Download {
  item: TransferItem;
  sink: FileSink;
  nextChunk: number;
  startedAt: number;
  hasInfo: boolean;
  inOrder: boolean;
  written: number;
  // Every write, the finish and an abort run one after another on this chain.
  chain: Promise<void>;
}

interface Upload {
  item: TransferItem;
  source: FileSource;
  totalChunks: number;
  nextChunk: number;
  lastAcked: number;
  cancelled: boolean;
  pumping: boolean;
  startedAt: number;
}

interface Settler {
  resolve(item: TransferItem): void;
  reject(error: Error): void;
}

export interface FilesClientOptions {
  /** Milliseconds since the epoch; tests pass a manual clock. */
  now?: () => number;
}

export function chunkCount(size: number): number {
  return Math.max(1, Math.ceil(size / fileChunkBytes));
}

/** The last component of a path split at "/" or "\", or the whole path when it has none. */
export function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1]! : path;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function transferId(prefix: "dl" | "ul", now: number): string {
  return `${prefix}-${now}-${Math.floor(Math.random() * 1_000_000)}`;
}

export class FilesClient extends Emitter {
  readonly channel: RTCDataChannel;
  ready = false;
  roots: FileEntryWire[] = [];
  readonly transfers = new Map<string, TransferItem>();
  readonly downloads = new Map<string, Download>();
  readonly uploads = new Map<string, Upload>();
  private readonly settlers = new Map<string, Settler>();
  private readonly queue: string[] = [];
  private readonly now: () => number;

  constructor(channel: RTCDataChannel, options: FilesClientOptions = {}) {
    super();
    this.channel = channel;
    this.now = options.now ?? Date.now;
    channel.binaryType = "arraybuffer";
    channel.addEventListener("open", () => this.onOpen());
    channel.addEventListener("message", (e) => void this.onMessage((e as MessageEvent).data));
    channel.addEventListener("close", () => this.onClose());
    if (channel.readyState === "open") this.onOpen();
  }

  get isReady(): boolean {
    return this.ready;
  }

  send(message: { type: string; payload: unknown }): void {
    const text = JSON.stringify(message);
    if (this.ready && this.channel.readyState === "open") this.channel.send(text);
    else this.queue.push(text);
  }

  listDirectory(path: string): void {
    this.send({ type: "ListDirectory", payload: { path } });
  }

  createDirectory(path: string): void {
    this.send({ type: "CreateDirectory", payload: { path } });
  }

  deleteEntry(path: string): void {
    this.send({ type: "DeleteEntry", payload: { path } });
  }

  download(remotePath: string, sink: FileSink): Promise<TransferItem> {
    const now = this.now();
    const item = this.newItem(transferId("dl", now), "download", lastComponent(remotePath), 0, remotePath);
    const done = this.settled(item.id);
    this.downloads.set(item.id, {
      item,
      sink,
      nextChunk: 0,
      startedAt: now,
      hasInfo: false,
      inOrder: true,
      written: 0,
      chain: Promise.resolve(),
    });
    this.send({ type: "DownloadStart", payload: { transfer_id: item.id, remote_path: remotePath } });
    return done;
  }

  upload(source: FileSource, remotePath: string): Promise<TransferItem> {
    const now = this.now();
    const item = this.newItem(transferId("ul", now), "upload", source.name, source.size, remotePath);
    const done = this.settled(item.id);
    this.uploads.set(item.id, {
      item,
      source,
      totalChunks: chunkCount(source.size),
      nextChunk: 0,
      lastAcked: -1,
      cancelled: false,
      pumping: false,
      startedAt: now,
    });
    this.send({ type: "UploadStart", payload: { transfer_id: item.id, remote_path: remotePath, file_size: source.size } });
    return done;
  }

  cancel(id: string): void {
    this.send({ type: "Cancel", payload: { transfer_id: id } });
    const download = this.downloads.get(id);
    if (download) {
      this.downloads.delete(id);
      this.abortSink(download, "cancelled");
      this.end(download.item, "cancelled");
      return;
    }
    const upload = this.uploads.get(id);
    if (upload) {
      upload.cancelled = true;
      this.uploads.delete(id);
      this.end(upload.item, "cancelled");
    }
  }

  private newItem(
    id: string,
    direction: TransferItem["direction"],
    fileName: string,
    size: number,
    remotePath: string,
  ): TransferItem {
    const item: TransferItem = {
      id,
      file_name: fileName,
      direction,
      size,
      transferred_bytes: 0,
      speed_bps: 0,
      status: "queued",
      remote_path: remotePath,
    };
    this.transfers.set(id, item);
    this.changed(item);
    return item;
  }

  private settled(id: string): Promise<TransferItem> {
    return new Promise((resolve, reject) => this.settlers.set(id, { resolve, reject }));
  }

  private changed(item: TransferItem): void {
    this.emit("transfer", { ...item });
  }

  /** A finished state: emitted, and the transfer's promise settled. */
  private end(item: TransferItem, status: "completed" | "failed" | "cancelled", error?: string): void {
    item.status = status;
    if (error !== undefined) item.error = error;
    this.changed(item);
    const settler = this.settlers.get(item.id);
    this.settlers.delete(item.id);
    if (!settler) return;
    if (status === "completed") settler.resolve({ ...item });
    else settler.reject(new Error(error ?? status));
  }

  private progress(item: TransferItem, transferred: number, startedAt: number): void {
    const seconds = Math.max(0.05, (this.now() - startedAt) / 1000);
    item.transferred_bytes = transferred;
    item.speed_bps = Math.round(transferred / seconds);
    item.status = "transferring";
    this.changed(item);
  }

  private onOpen(): void {
    if (this.ready) return;
    this.ready = true;
    for (const text of this.queue.splice(0)) this.channel.send(text);
    this.emit("ready");
  }

  private onClose(): void {
    const downloads = [...this.downloads.values()];
    const uploads = [...this.uploads.values()];
    this.downloads.clear();
    this.uploads.clear();
    // What a download wrote so far stays: the sink is neither finished nor aborted.
    for (const d of downloads) this.end(d.item, "failed", connectionClosed);
    for (const u of uploads) {
      u.cancelled = true;
      this.end(u.item, "failed", connectionClosed);
    }
  }

  private onMessage(data: unknown): void {
    const text = typeof data === "string" ? data : data instanceof ArrayBuffer ? new TextDecoder().decode(data) : null;
    if (text === null) return;
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    const type = (message as { type?: unknown }).type;
    const p = payloadOf(message as { payload?: unknown });
    const id = textField(p, "transfer_id") ?? "";
    switch (type) {
      case "Roots":
        if (!Array.isArray(p.roots)) return;
        this.roots = p.roots as FileEntryWire[];
        this.emit("roots", this.roots);
        return;
      case "DirectoryContents":
        this.emit("listing", textField(p, "path") ?? "", p.parent ?? null, Array.isArray(p.entries) ? p.entries : []);
        return;
      case "OpError":
        this.onOpError(textField(p, "path") ?? "", textField(p, "error") ?? "");
        return;
      case "DownloadInfo":
        return this.onDownloadInfo(id, p);
      case "Chunk":
        return this.onChunk(id, p);
      case "ChunkAck":
        return this.onChunkAck(id, p.chunk_index);
      case "TransferComplete":
        return this.onComplete(id);
      case "TransferError":
        return this.onTransferError(id, textField(p, "error") ?? "");
    }
  }

  private onOpError(path: string, error: string): void {
    // A refusal of the whole channel also answers the transfers that wait on the host: uploads
    // not yet finished and downloads still without their DownloadInfo would never hear again.
    if (path === "" && error === transferNotPermitted) {
      for (const [id, u] of [...this.uploads]) {
        u.cancelled = true;
        this.uploads.delete(id);
        this.end(u.item, "failed", error);
      }
      for (const [id, d] of [...this.downloads]) {
        if (d.hasInfo) continue;
        this.downloads.delete(id);
        this.abortSink(d, error);
        this.end(d.item, "failed", error);
      }
    }
    this.emit("error", path, error);
  }

  private onDownloadInfo(id: string, p: Record<string, unknown>): void {
    const d = this.downloads.get(id);
    if (!d) return;
    d.hasInfo = true;
    d.item.size = typeof p.file_size === "number" && p.file_size >= 0 ? p.file_size : 0;
    const name = textField(p, "file_name");
    if (name !== undefined) d.item.file_name = name;
    d.item.status = "transferring";
    this.changed(d.item);
  }

  private onChunk(id: string, p: Record<string, unknown>): void {
    const d = this.downloads.get(id);
    if (!d) return;
    const index = typeof p.chunk_index === "number" ? p.chunk_index : -1;
    let bytes: Uint8Array;
    try {
      bytes = fromBase64(textField(p, "data_base64") ?? "");
    } catch (error) {
      this.stopDownload(d, `Write failed: ${messageOf(error)}`);
      return;
    }
    d.chain = d.chain.then(async () => {
      if (this.downloads.get(id) !== d) return;
      try {
        await d.sink.write(bytes);
      } catch (error) {
        if (this.downloads.get(id) === d) this.stopDownload(d, `Write failed: ${messageOf(error)}`);
        return;
      }
      if (this.downloads.get(id) !== d) return;
      if (index !== d.nextChunk) d.inOrder = false;
      d.nextChunk = index + 1;
      d.written += bytes.length;
      this.progress(d.item, d.written, d.startedAt);
    });
  }

  /** A download that cannot go on: the host is told, the sink keeps what it wrote. */
  private stopDownload(d: Download, error: string): void {
    this.downloads.delete(d.item.id);
    this.send({ type: "Cancel", payload: { transfer_id: d.item.id } });
    this.end(d.item, "failed", error);
  }

  private abortSink(d: Download, reason: string): void {
    d.chain = d.chain.then(() => d.sink.abort(reason)).catch(() => undefined);
  }

  private onComplete(id: string): void {
    const d = this.downloads.get(id);
    if (d) {
      d.chain = d.chain.then(async () => {
        if (this.downloads.get(id) !== d) return;
        this.downloads.delete(id);
        // A file with a gap, chunks out of order or bytes the host did not announce is no copy.
        if (!d.hasInfo || !d.inOrder || d.written !== d.item.size) {
          this.send({ type: "Cancel", payload: { transfer_id: id } });
          await d.sink.abort(incompleteDownload).catch(() => undefined);
          this.end(d.item, "failed", incompleteDownload);
          return;
        }
        try {
          await d.sink.finish();
        } catch (error) {
          this.end(d.item, "failed", `Save failed: ${messageOf(error)}`);
          return;
        }
        d.item.transferred_bytes = d.item.size || d.written;
        this.end(d.item, "completed");
      });
      return;
    }
    const u = this.uploads.get(id);
    if (!u) return;
    this.uploads.delete(id);
    u.cancelled = true;
    u.item.transferred_bytes = u.item.size;
    this.end(u.item, "completed");
  }

  private onTransferError(id: string, error: string): void {
    const d = this.downloads.get(id);
    if (d) {
      this.downloads.delete(id);
      this.abortSink(d, error);
      this.end(d.item, "failed", error);
      return;
    }
    const u = this.uploads.get(id);
    if (!u) return;
    this.uploads.delete(id);
    u.cancelled = true;
    this.end(u.item, "failed", error);
  }

  private onChunkAck(id: string, index: unknown): void {
    const u = this.uploads.get(id);
    if (!u) return;
    if (typeof index === "number" && index < largestSafeIndex && index > u.lastAcked) u.lastAcked = index;
    if (!u.pumping) void this.pump(u);
  }

  private async pump(u: Upload): Promise<void> {
    u.pumping = true;
    try {
      while (!u.cancelled && u.nextChunk < u.totalChunks && u.nextChunk - u.lastAcked <= maxUnackedChunks) {
        const i = u.nextChunk++;
        const offset = i * fileChunkBytes;
        const length = Math.max(0, Math.min(fileChunkBytes, u.source.size - offset));
        let bytes: Uint8Array;
        try {
          bytes = length === 0 ? new Uint8Array(0) : await u.source.read(offset, length);
        } catch (error) {
          if (u.cancelled) return;
          u.cancelled = true;
          this.uploads.delete(u.item.id);
          this.end(u.item, "failed", `Read failed: ${messageOf(error)}`);
          return;
        }
        if (u.cancelled) return;
        this.send({
          type: "Chunk",
          payload: { transfer_id: u.item.id, chunk_index: i, total_chunks: u.totalChunks, data_base64: toBase64Chunked(bytes) },
        });
        this.progress(u.item, Math.min(u.item.size, (i + 1) * fileChunkBytes), u.startedAt);
      }
    } finally {
      u.pumping = false;
    }
  }
}
