// The two local sides of the file browser: this computer's folders through the program's
// commands, or, in an ordinary browser, its file picker and download folder.
import type { Native } from "../native";
import type { FileEntryWire } from "./messages";
import { fileChunkBytes } from "./constants";
import { freeName, joinPath, pathSeparator, safeFileName } from "./fileFormat";
import { fromBase64, toBase64Chunked } from "./fileBytes";
import { maxUnackedChunks, type FileSink, type FileSource } from "./filesClient";

export interface LocalListing {
  path: string;
  parent: string | null;
  entries: FileEntryWire[];
}

export interface NativeFilesProvider {
  kind: "native";
  label: string;
  roots(): Promise<FileEntryWire[]>;
  list(path: string): Promise<LocalListing>;
  sourceFor(entry: FileEntryWire): FileSource;
  sinkFor(fileName: string, folder?: string | null): FileSink;
  createDirectory(path: string): Promise<void>;
  deleteEntry(path: string): Promise<void>;
}

export interface BrowserFilesProvider {
  kind: "browser";
  label: string;
  roots(): Promise<FileEntryWire[]>;
  pickFiles(): Promise<FileSource[]>;
  sinkFor(fileName: string, folder?: string | null): FileSink;
}

export type FilesProvider = NativeFilesProvider | BrowserFilesProvider;

// A batch waits for the one being written; past this many bytes a write waits as well.
const maxQueuedBytes = 4 * 1024 * 1024;

function asListing(answer: unknown): LocalListing {
  const a = (answer ?? {}) as Partial<LocalListing>;
  return {
    path: typeof a.path === "string" ? a.path : "",
    parent: typeof a.parent === "string" ? a.parent : null,
    entries: Array.isArray(a.entries) ? a.entries : [],
  };
}

function joined(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0]!;
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function localFiles(native: Native): NativeFilesProvider {
  const roots = () => native.invoke("get_local_roots");
  // Targets of downloads not yet finished or aborted: a folder's listing does not show a file
  // before its first write, so two downloads of one name would otherwise share it.
  const reserved = new Set<string>();
  const provider: NativeFilesProvider = {
    kind: "native",
    label: "This computer",
    roots,
    list: async (path) => asListing(await native.invoke("list_local_directory", { path: path === "" ? null : path })),
    createDirectory: async (path) => void (await native.invoke("create_local_directory", { path })),
    deleteEntry: async (path) => void (await native.invoke("delete_local_entry", { path })),
    sourceFor(entry) {
      // Reads ahead up to the upload window, so one command serves several chunks.
      let buffered: { offset: number; bytes: Uint8Array } = { offset: 0, bytes: new Uint8Array(0) };
      return {
        name: entry.name,
        size: entry.size,
        async read(offset, length) {
          const end = offset + length;
          if (offset < buffered.offset || end > buffered.offset + buffered.bytes.length) {
            const ahead = Math.min(Math.max(length, fileChunkBytes * maxUnackedChunks), Math.max(0, entry.size - offset));
            const answer = await native.invoke("read_local_file_chunk", { path: entry.path, offset, length: ahead });
            buffered = { offset, bytes: fromBase64(typeof answer === "string" ? answer : "") };
          }
          return buffered.bytes.slice(offset - buffered.offset, end - buffered.offset);
        },
      };
    },
    sinkFor(fileName, folder) {
      let target: string | null = null;
      let made = false;
      let pending: Uint8Array[] = [];
      let pendingBytes = 0;
      let failure: unknown = null;
      let draining: Promise<void> | null = null;

      const folderOf = async (): Promise<string> => {
        if (folder != null) return folder;
        const list = await roots();
        return (list.find((r) => r.name === "Downloads") ?? list[0])?.path ?? "";
      };
      // A download never replaces a file that is there: it takes the first free name.
      const resolveTarget = async (): Promise<string> => {
        const dir = await folderOf();
        const listing = asListing(await native.invoke("list_local_directory", { path: dir === "" ? null : dir }));
        const within = (name: string) => (dir === "" ? pathSeparator(dir) + name : joinPath(dir, name));
        const taken = new Set(listing.entries.map((e) => e.name));
        for (const path of reserved) {
          const name = path.slice(path.search(/[^/\\]*$/));
          if (within(name) === path) taken.add(name);
        }
        const chosen = within(freeName(safeFileName(fileName), taken));
        reserved.add(chosen);
        return chosen;
      };
      const writeBatch = async (parts: Uint8Array[]) => {
        target ??= await resolveTarget();
        const append = made;
        await native.invoke("write_local_file_chunk", { path: target, dataBase64: toBase64Chunked(joined(parts)), append });
        made = true;
      };
      // Chunks that queue while a write runs go together in the next one.
      const drain = async () => {
        try {
          while (pending.length && failure === null) {
            const batch = pending;
            pending = [];
            pendingBytes = 0;
            await writeBatch(batch);
          }
        } catch (error) {
          failure = error;
        } finally {
          draining = null;
        }
      };
      const settle = async () => {
        while (draining) await draining;
        if (failure !== null) throw failure;
      };
      return {
        async write(bytes) {
          if (failure !== null) throw failure;
          pending.push(bytes);
          pendingBytes += bytes.length;
          draining ??= drain();
          if (pendingBytes >= maxQueuedBytes) await settle();
        },
        async finish() {
          try {
            await settle();
            if (!made) await writeBatch([new Uint8Array(0)]);
          } finally {
            if (target) reserved.delete(target);
          }
        },
        async abort() {
          pending = [];
          while (draining) await draining.catch(() => undefined);
          if (made && target) await native.invoke("delete_local_entry", { path: target }).catch(() => undefined);
          if (target) reserved.delete(target);
        },
      };
    },
  };
  return provider;
}

/** The file picker's choice as sources; an empty list when the person closes it. */
function pickWithInput(doc: Document): Promise<File[]> {
  return new Promise((resolve) => {
    const input = doc.createElement("input");
    input.type = "file";
    input.multiple = true;
    input.style.display = "none";
    input.addEventListener("change", () => {
      resolve([...(input.files ?? [])]);
      input.remove();
    });
    input.addEventListener("cancel", () => {
      resolve([]);
      input.remove();
    });
    doc.body.appendChild(input);
    input.click();
  });
}

// Each read of a Blob is a round trip to the browser; one read serves the chunks of this many bytes.
const blobReadAheadBytes = 1024 * 1024;

export function fileSource(file: Blob & { name: string }): FileSource {
  let buffered: { offset: number; bytes: Uint8Array } = { offset: 0, bytes: new Uint8Array(0) };
  return {
    name: file.name,
    size: file.size,
    async read(offset, length) {
      const end = offset + length;
      if (offset < buffered.offset || end > buffered.offset + buffered.bytes.length) {
        const upTo = Math.max(end, Math.min(file.size, offset + blobReadAheadBytes));
        buffered = { offset, bytes: new Uint8Array(await file.slice(offset, upTo).arrayBuffer()) };
      }
      return buffered.bytes.slice(offset - buffered.offset, end - buffered.offset);
    },
  };
}

export function browserFiles(options: { doc?: Document; pick?: () => Promise<File[]> } = {}): BrowserFilesProvider {
  const doc = options.doc ?? document;
  const pick = options.pick ?? (() => pickWithInput(doc));
  return {
    kind: "browser",
    label: "This browser",
    roots: async () => [],
    pickFiles: async () => (await pick()).map(fileSource),
    sinkFor(fileName) {
      let parts: BlobPart[] = [];
      return {
        async write(bytes) {
          parts.push(bytes.slice());
        },
        async finish() {
          const url = URL.createObjectURL(new Blob(parts));
          parts = [];
          const a = doc.createElement("a");
          a.href = url;
          a.download = safeFileName(fileName);
          doc.body.appendChild(a);
          a.click();
          a.remove();
          setTimeout(() => URL.revokeObjectURL(url), 60_000);
        },
        async abort() {
          parts = [];
        },
      };
    },
  };
}
