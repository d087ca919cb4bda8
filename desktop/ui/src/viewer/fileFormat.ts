// How the file browser names, sizes and dates entries, and how paths are joined on either side.
import type { FileEntryWire } from "./messages";

const units = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatSize(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return "0 B";
  const unit = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = (bytes / 1024 ** unit).toFixed(1).replace(/\.0$/, "");
  return `${value} ${units[unit]}`;
}

/** "\" for a folder written with backslashes only, else "/". */
export function pathSeparator(folder: string): "/" | "\\" {
  return folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
}

export function joinPath(folder: string, name: string): string {
  const sep = pathSeparator(folder);
  return folder.endsWith(sep) ? folder + name : `${folder}${sep}${name}`;
}

/** The last component of a name, without control characters; "download" when nothing is left. */
export function safeFileName(name: string): string {
  const parts = name.split(/[/\\]/);
  // eslint-disable-next-line no-control-regex
  const cleaned = (parts[parts.length - 1] ?? "").replace(/[\u0000-\u001f]/g, "").trim();
  return cleaned === "" || cleaned === "." || cleaned === ".." ? "download" : cleaned;
}

export function formatModified(seconds: number | null | undefined, locale?: string): string {
  if (!seconds) return "";
  return new Date(seconds * 1000).toLocaleString(locale, {
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export type FileIconKind = "folder" | "image" | "archive" | "code" | "document" | "file";

const iconByExtension: Record<string, FileIconKind> = {};
for (const [kind, list] of [
  ["image", "png jpg jpeg svg webp gif heic"],
  ["archive", "zip tar gz dmg pkg 7z rar exe msi"],
  ["code", "rs ts tsx js json sql sh py go c cpp h"],
  ["document", "txt md pdf log doc docx xls xlsx ppt pptx"],
] as const) {
  for (const ext of list.split(" ")) iconByExtension[ext] = kind;
}

export function fileIcon(entry: Pick<FileEntryWire, "name" | "is_dir">): FileIconKind {
  if (entry.is_dir) return "folder";
  const dot = entry.name.lastIndexOf(".");
  if (dot < 0) return "file";
  return iconByExtension[entry.name.slice(dot + 1).toLowerCase()] ?? "file";
}

/** The first name not taken in a folder: "report.pdf", "report (1).pdf", "report (2).pdf", … */
export function freeName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 1; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}
