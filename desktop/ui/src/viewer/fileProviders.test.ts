// Names, sizes and paths, and the two local providers over a scripted program and a fake picker.
import { describe, expect, it } from "vitest";
import { scriptedNative } from "../testing/scriptedNative";
import { fileIcon, formatModified, formatSize, joinPath, safeFileName } from "./fileFormat";
import { fromBase64, toBase64Chunked } from "./fileBytes";
import { browserFiles, fileSource, localFiles } from "./fileProviders";

describe("formats", () => {
  it.each([
    [0, "0 B"], [undefined, "0 B"], [1, "1 B"], [1_023, "1023 B"], [1_024, "1 KB"], [1_536, "1.5 KB"],
    [1_048_576 * 5.25, "5.3 MB"], [1024 ** 3, "1 GB"], [1024 ** 5, "1024 TB"],
  ])("formatSize(%s) is %s", (n, text) => expect(formatSize(n)).toBe(text));

  it.each([
    ["/home/u", "a.txt", "/home/u/a.txt"], ["/", "a.txt", "/a.txt"], ["C:\\Users", "a", "C:\\Users\\a"],
    ["C:\\", "a", "C:\\a"], ["C:\\x/y", "a", "C:\\x/y/a"],
  ])("joinPath(%s, %s)", (folder, name, path) => expect(joinPath(folder, name)).toBe(path));

  it.each([
    ["../../etc/passwd", "passwd"], ["C:\\tmp\\evil.exe", "evil.exe"], ["a\u0000b\u001f.txt ", "ab.txt"],
    ["..", "download"], ["dir/", "download"], ["\u0007", "download"], [" . ", "download"],
  ])("safeFileName(%j) is %j", (name, safe) => expect(safeFileName(name)).toBe(safe));

  it.each([0, 1, 2, 3, 12_288, 32_768, 32_769, 98_305])("toBase64Chunked of %i bytes is one standard Base64 text", (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 151 + 7) & 255);
    expect(toBase64Chunked(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });

  it("fileIcon and formatModified", () => {
    expect(
      [["x", true], ["a.PNG", false], ["b.tar.gz", false], ["c.tsx", false], ["d.pdf", false], ["Makefile", false], ["e.xyz", false]].map(
        ([name, is_dir]) => fileIcon({ name: name as string, is_dir: is_dir as boolean }),
      ),
    ).toEqual(["folder", "image", "archive", "code", "document", "file", "file"]);
    expect(formatModified(0)).toBe("");
    expect(formatModified(undefined)).toBe("");
    expect(formatModified(Date.UTC(2026, 2, 4, 9, 5) / 1000, "en-GB")).toMatch(/4 Mar.*\d\d:\d\d/);
  });
});

function program(files: Record<string, string> = {}) {
  const s = scriptedNative({
    get_local_roots: () => [
      { name: "Home", path: "/home/u", is_dir: true },
      { name: "Downloads", path: "/home/u/Downloads", is_dir: true },
    ],
    list_local_directory: ({ path }) => ({
      path,
      parent: "/home/u",
      entries: Object.keys(files).filter((f) => f.startsWith(`${path}/`)).map((f) => ({ name: f.slice(String(path).length + 1) })),
    }),
    write_local_file_chunk: ({ path, dataBase64, append }) => {
      const text = atob(dataBase64 as string);
      files[path as string] = (append ? files[path as string] ?? "" : "") + text;
      return text.length;
    },
    delete_local_entry: ({ path }) => {
      delete files[path as string];
      return null;
    },
    read_local_file_chunk: ({ offset, length }) => btoa("x".repeat(100_000).slice(offset as number, (offset as number) + (length as number))),
  });
  return { s, files, provider: localFiles(s.native) };
}

describe("native provider", () => {
  it("lists with null for the default folder and reads ahead for the upload window", async () => {
    const { s, provider } = program();
    await provider.list("");
    expect(s.calls[0]).toEqual({ name: "list_local_directory", args: { path: null } });
    const source = provider.sourceFor({ name: "f", path: "/home/u/f", size: 100_000, is_dir: false, modified_at: 0, readonly: false });
    const pieces = [];
    for (let i = 0; i < 9; i++) pieces.push(await source.read(i * 12_288, Math.min(12_288, 100_000 - i * 12_288)));
    expect(pieces.reduce((n, p) => n + p.length, 0)).toBe(100_000);
    const reads = s.calls.filter((c) => c.name === "read_local_file_chunk").map((c) => [c.args.offset, c.args.length]);
    expect(reads).toEqual([[0, 98_304], [98_304, 1_696]]);
  });

  it("saves beside a same-named file under the first free name and keeps the old file", async () => {
    const { files, provider } = program({ "/home/u/Downloads/report.pdf": "old", "/home/u/Downloads/report (1).pdf": "old1" });
    const sink = provider.sinkFor("../report.pdf");
    await sink.write(new TextEncoder().encode("ab"));
    await sink.write(new TextEncoder().encode("cd"));
    await sink.finish();
    expect(files).toEqual({
      "/home/u/Downloads/report.pdf": "old",
      "/home/u/Downloads/report (1).pdf": "old1",
      "/home/u/Downloads/report (2).pdf": "abcd",
    });
  });

  it("chunks queued during a write go together in the next one, byte for byte", async () => {
    const { s, files, provider } = program();
    const sink = provider.sinkFor("big.bin", "/tmp/d");
    const chunks = Array.from({ length: 10 }, (_, c) => Uint8Array.from({ length: 12_288 }, (_, i) => (i * 31 + c * 7) & 255));
    for (const chunk of chunks) await sink.write(chunk);
    await sink.finish();
    const writes = s.calls.filter((c) => c.name === "write_local_file_chunk");
    expect(writes.length).toBeLessThan(chunks.length);
    expect(files["/tmp/d/big.bin"]).toBe(chunks.map((c) => String.fromCharCode(...c)).join(""));
  });

  it("two downloads of one name at once take two free names, and a cancel deletes only its own", async () => {
    const { files, provider } = program({ "/tmp/d/r.txt": "old" });
    const [a, b, c] = [provider.sinkFor("r.txt", "/tmp/d"), provider.sinkFor("r.txt", "/tmp/d"), provider.sinkFor("r.txt", "/tmp/d")];
    await Promise.all([a.write(new TextEncoder().encode("A")), b.write(new TextEncoder().encode("B")), c.write(new TextEncoder().encode("C"))]);
    await Promise.all([a.finish(), b.finish(), c.abort("cancelled")]);
    expect(files).toEqual({ "/tmp/d/r.txt": "old", "/tmp/d/r (1).txt": "A", "/tmp/d/r (2).txt": "B" });
  });

  it("an empty download still creates its file; abort deletes only a file it wrote", async () => {
    const { s, files, provider } = program({ "/tmp/d/x": "keep" });
    const empty = provider.sinkFor("e", "/tmp/d");
    await empty.finish();
    expect(files["/tmp/d/e"]).toBe("");

    const before = provider.sinkFor("x", "/tmp/d");
    await before.abort("cancelled");
    expect(s.names()).not.toContain("delete_local_entry");

    const after = provider.sinkFor("x", "/tmp/d");
    await after.write(new Uint8Array([1]));
    await after.abort("cancelled");
    expect(s.calls.filter((c) => c.name === "delete_local_entry").map((c) => c.args.path)).toEqual(["/tmp/d/x (1)"]);
    expect(files["/tmp/d/x"]).toBe("keep");
  });

  it("a failed write reaches the writer on its next write or at the finish", async () => {
    const { s, provider } = program();
    s.handlers.write_local_file_chunk = () => {
      throw "No space left on device";
    };
    const sink = provider.sinkFor("a", "/tmp");
    await sink.write(new Uint8Array([1]));
    await expect(sink.finish()).rejects.toBe("No space left on device");
  });
});

describe("browser provider", () => {
  it("picks files as sources and saves a download through a link named safely", async () => {
    const provider = browserFiles({ pick: async () => [new File([new Uint8Array([1, 2, 3, 4])], "p.bin")] });
    const [source] = await provider.pickFiles();
    expect([source!.name, source!.size]).toEqual(["p.bin", 4]);
    expect([...(await source!.read(1, 2))]).toEqual([2, 3]);

    const clicked: string[] = [];
    const orig = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    };
    try {
      const sink = provider.sinkFor("../../etc/pass\u0001wd");
      await sink.write(fromBase64("AAEC"));
      await sink.finish();
    } finally {
      HTMLAnchorElement.prototype.click = orig;
    }
    expect(clicked).toEqual(["passwd"]);
  });

  it("a picked file is read a MiB at a time and its chunks come back byte for byte", async () => {
    const bytes = new Uint8Array(2.5 * 1024 * 1024 + 7);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 12)) & 255;
    const file = new File([bytes], "big.bin");
    const reads: Array<[number, number]> = [];
    const slice = file.slice.bind(file);
    file.slice = (start?: number, end?: number) => {
      reads.push([start ?? 0, end ?? file.size]);
      return slice(start, end);
    };
    const source = fileSource(file);
    const got: Uint8Array[] = [];
    for (let at = 0; at < bytes.length; at += 12_288) got.push(await source.read(at, Math.min(12_288, bytes.length - at)));
    const joined = new Uint8Array(bytes.length);
    let at = 0;
    for (const g of got) {
      joined.set(g, at);
      at += g.length;
    }
    expect(at).toBe(bytes.length);
    expect(Buffer.from(joined).equals(Buffer.from(bytes))).toBe(true);
    expect(reads.length).toBe(3);
    // A read back before the buffer, or past the file's end, is served as asked.
    expect([...(await source.read(5, 3))]).toEqual([...bytes.subarray(5, 8)]);
    expect((await source.read(bytes.length - 2, 10)).length).toBe(2);
  });
});
