// The files client against scripted hosts: a FakeChannel stands in for the "files" channel and
// in-memory sources and sinks for the local side.
import { describe, expect, it } from "vitest";
import { FilesClient, type FileSink, type FileSource, type TransferItem } from "./filesClient";
import { fromBase64 } from "./fileBytes";
import { FakeChannel } from "./testing/fakePeer";

const maxU64 = "18446744073709551615";

function setup() {
  const ch = new FakeChannel("files");
  let clock = 1_000;
  const files = new FilesClient(ch as unknown as RTCDataChannel, { now: () => clock });
  ch.open();
  const events: TransferItem[] = [];
  files.on("transfer", (t: TransferItem) => events.push(t));
  return {
    ch,
    files,
    events,
    tick: (ms: number) => (clock += ms),
    sentOf: (type: string) => ch.messages().filter((m) => m.type === type).map((m) => m.payload),
    ack: (id: string, index: number | string) =>
      ch.receive(`{"type":"ChunkAck","payload":{"transfer_id":"${id}","chunk_index":${index}}}`),
  };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function bytes(n: number): Uint8Array {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + 3) & 0xff;
  return b;
}

function memorySource(data: Uint8Array, name = "a.bin", fail?: string): FileSource & { reads: number[][] } {
  const reads: number[][] = [];
  return {
    name,
    size: data.length,
    reads,
    read: async (offset, length) => {
      reads.push([offset, length]);
      if (fail) throw new Error(fail);
      return data.slice(offset, offset + length);
    },
  };
}

// A sink whose writes each wait for the test to release them when `slow` is set.
function memorySink(opts: { slow?: boolean; failWrite?: string; failFinish?: string } = {}) {
  const log: string[] = [];
  const parts: Uint8Array[] = [];
  const pending: Array<() => void> = [];
  const sink: FileSink & { log: string[]; data(): Uint8Array; release(): void } = {
    log,
    async write(b) {
      log.push(`write-start ${b.length}`);
      if (opts.slow) await new Promise<void>((r) => pending.push(r));
      if (opts.failWrite) throw new Error(opts.failWrite);
      parts.push(b);
      log.push(`write-end ${b.length}`);
    },
    async finish() {
      if (opts.failFinish) throw new Error(opts.failFinish);
      log.push("finish");
    },
    async abort(reason) {
      log.push(`abort ${reason}`);
    },
    data() {
      const total = parts.reduce((n, p) => n + p.length, 0);
      const out = new Uint8Array(total);
      let at = 0;
      for (const p of parts) out.set(p, (at += p.length) - p.length);
      return out;
    },
    release() {
      pending.splice(0).forEach((r) => r());
    },
  };
  return sink;
}

const b64 = (b: Uint8Array) => btoa(String.fromCharCode(...b));

describe("uploads", () => {
  it.each([
    { size: 0, chunks: [0] },
    { size: 30_000, chunks: [12_288, 12_288, 5_424] },
  ])("a $size-byte file goes as its chunks only after the host's first ack", async ({ size, chunks }) => {
    const t = setup();
    const data = bytes(size);
    const done = t.files.upload(memorySource(data), "/home/u/a.bin");
    const [start] = t.sentOf("UploadStart");
    expect(start).toMatchObject({ remote_path: "/home/u/a.bin", file_size: size });
    expect(start.transfer_id).toMatch(/^ul-1000-\d{1,6}$/);
    await flush();
    expect(t.sentOf("Chunk")).toEqual([]);
    t.ack(start.transfer_id, maxU64);
    await flush();
    const sent = t.sentOf("Chunk");
    expect(sent.map((c) => fromBase64(c.data_base64).length)).toEqual(chunks);
    expect(sent.map((c) => [c.chunk_index, c.total_chunks])).toEqual(chunks.map((_, i) => [i, chunks.length]));
    expect(sent.flatMap((c) => [...fromBase64(c.data_base64)])).toEqual([...data]);
    t.ch.receive({ type: "TransferComplete", payload: { transfer_id: start.transfer_id } });
    await expect(done).resolves.toMatchObject({ status: "completed", transferred_bytes: size });
  });

  it("never runs more than 8 chunks ahead of the last ack; old and repeated acks move nothing", async () => {
    const t = setup();
    const done = t.files.upload(memorySource(bytes(12_288 * 20)), "/x");
    const id = t.sentOf("UploadStart")[0].transfer_id;
    const indexes = () => t.sentOf("Chunk").map((c) => c.chunk_index);
    t.ack(id, maxU64);
    await flush();
    expect(indexes()).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    t.ack(id, 3);
    await flush();
    expect(indexes().at(-1)).toBe(11);
    t.ack(id, 2);
    t.ack(id, 3);
    t.ack(id, maxU64);
    await flush();
    expect(indexes().at(-1)).toBe(11);
    // An index the JSON number cannot hold exactly is no chunk index either.
    t.ack(id, "9007199254740993");
    await flush();
    expect(indexes().at(-1)).toBe(11);
    for (let i = 4; i < 20; i++) t.ack(id, i);
    await flush();
    expect(indexes()).toEqual([...Array(20).keys()]);
    t.ch.receive({ type: "TransferComplete", payload: { transfer_id: id } });
    await expect(done).resolves.toMatchObject({ status: "completed" });
  });

  it("fails on a read error, on the host's error and when the channel closes", async () => {
    const t = setup();
    const readFail = t.files.upload(memorySource(bytes(100), "r", "disk gone"), "/r");
    const hostFail = t.files.upload(memorySource(bytes(100), "h"), "/h");
    const closed = t.files.upload(memorySource(bytes(100), "c"), "/c");
    const [r, h] = t.sentOf("UploadStart").map((s) => s.transfer_id);
    t.ack(r, maxU64);
    t.ch.receive({ type: "TransferError", payload: { transfer_id: h, error: "A folder with that name exists" } });
    await expect(readFail).rejects.toThrow("Read failed: disk gone");
    await expect(hostFail).rejects.toThrow("A folder with that name exists");
    t.ch.close();
    await expect(closed).rejects.toThrow("Connection closed");
    expect(t.files.uploads.size).toBe(0);
    expect([...t.files.transfers.values()].map((i) => [i.status, i.error])).toEqual([
      ["failed", "Read failed: disk gone"],
      ["failed", "A folder with that name exists"],
      ["failed", "Connection closed"],
    ]);
  });

  it("cancel before or during the pump stops the chunks and sends Cancel", async () => {
    const t = setup();
    const before = t.files.upload(memorySource(bytes(100)), "/a");
    const idA = t.sentOf("UploadStart")[0].transfer_id;
    t.files.cancel(idA);
    t.ack(idA, maxU64);
    await expect(before).rejects.toThrow("cancelled");

    let releaseRead!: () => void;
    const source: FileSource = {
      name: "b",
      size: 30_000,
      read: (_o, n) => new Promise((r) => (releaseRead = () => r(bytes(n)))),
    };
    const during = t.files.upload(source, "/b");
    const idB = t.sentOf("UploadStart")[1].transfer_id;
    t.ack(idB, maxU64);
    await flush();
    t.files.cancel(idB);
    releaseRead();
    await expect(during).rejects.toThrow("cancelled");
    await flush();
    expect(t.sentOf("Chunk")).toEqual([]);
    expect(t.sentOf("Cancel").map((c) => c.transfer_id)).toEqual([idA, idB]);
    expect(t.files.transfers.get(idB)?.status).toBe("cancelled");
  });
});

describe("downloads", () => {
  function start(t: ReturnType<typeof setup>, sink: FileSink, path = "/home/u/report.pdf") {
    const done = t.files.download(path, sink);
    const id = t.sentOf("DownloadStart").at(-1)!.transfer_id as string;
    const chunk = (index: number, data: Uint8Array) =>
      t.ch.receive({ type: "Chunk", payload: { transfer_id: id, chunk_index: index, total_chunks: 0, data_base64: b64(data) } });
    return { done, id, chunk };
  }

  it("writes back-to-back chunks in order and finishes after the last write of a slow sink", async () => {
    const t = setup();
    const sink = memorySink({ slow: true });
    const d = start(t, sink);
    expect(d.id).toMatch(/^dl-1000-\d{1,6}$/);
    expect(t.files.transfers.get(d.id)).toMatchObject({ file_name: "report.pdf", status: "queued" });
    const data = bytes(20_000);
    t.ch.receive({ type: "DownloadInfo", payload: { transfer_id: d.id, file_name: "report.pdf", file_size: 20_000 } });
    t.tick(2_000);
    d.chunk(0, data.slice(0, 12_288));
    d.chunk(1, data.slice(12_288));
    t.ch.receive({ type: "TransferComplete", payload: { transfer_id: d.id } });
    for (let i = 0; i < 3; i++) {
      await flush();
      sink.release();
    }
    const item = await d.done;
    expect(sink.log).toEqual(["write-start 12288", "write-end 12288", "write-start 7712", "write-end 7712", "finish"]);
    expect(sink.data()).toEqual(data);
    expect(item).toMatchObject({ status: "completed", transferred_bytes: 20_000, size: 20_000 });
    expect(t.events.map((e) => e.speed_bps)).toContain(6_144);
  });

  it("an empty file completes with one empty chunk", async () => {
    const t = setup();
    const sink = memorySink();
    const d = start(t, sink);
    t.ch.receive({ type: "DownloadInfo", payload: { transfer_id: d.id, file_name: "e", file_size: 0 } });
    d.chunk(0, new Uint8Array(0));
    t.ch.receive({ type: "TransferComplete", payload: { transfer_id: d.id } });
    await expect(d.done).resolves.toMatchObject({ status: "completed", transferred_bytes: 0 });
    expect(sink.log).toEqual(["write-start 0", "write-end 0", "finish"]);
  });

  it.each([
    { name: "short file", chunks: [0], size: 24_576 },
    { name: "gap", chunks: [0, 2], size: 24_576 },
    { name: "no info", chunks: [0], size: null },
  ])("$name: fails with Incomplete download, sends Cancel, aborts the sink", async ({ chunks, size }) => {
    const t = setup();
    const sink = memorySink();
    const d = start(t, sink);
    if (size !== null) t.ch.receive({ type: "DownloadInfo", payload: { transfer_id: d.id, file_name: "r", file_size: size } });
    for (const i of chunks) d.chunk(i, bytes(12_288));
    t.ch.receive({ type: "TransferComplete", payload: { transfer_id: d.id } });
    await expect(d.done).rejects.toThrow("Incomplete download");
    expect(sink.log.at(-1)).toBe("abort Incomplete download");
    expect(t.sentOf("Cancel")).toEqual([{ transfer_id: d.id }]);
  });

  it.each([
    { name: "write", sink: { failWrite: "disk full" }, text: "Write failed: disk full", cancel: true, abort: false },
    { name: "finish", sink: { failFinish: "gone" }, text: "Save failed: gone", cancel: false, abort: false },
  ])("a failed $name fails the item with its text", async ({ sink: opts, text, cancel, abort }) => {
    const t = setup();
    const sink = memorySink(opts);
    const d = start(t, sink);
    t.ch.receive({ type: "DownloadInfo", payload: { transfer_id: d.id, file_name: "r", file_size: 3 } });
    d.chunk(0, bytes(3));
    t.ch.receive({ type: "TransferComplete", payload: { transfer_id: d.id } });
    await expect(d.done).rejects.toThrow(text);
    expect(t.sentOf("Cancel").length > 0).toBe(cancel);
    expect(sink.log.some((l) => l.startsWith("abort"))).toBe(abort);
  });

  it("the host's error and a cancel abort the sink; a closed channel keeps what was written", async () => {
    const t = setup();
    const errSink = memorySink();
    const e = start(t, errSink, "/a");
    t.ch.receive({ type: "TransferError", payload: { transfer_id: e.id, error: "Only regular files can be downloaded" } });
    await expect(e.done).rejects.toThrow("Only regular files can be downloaded");
    expect(errSink.log).toEqual(["abort Only regular files can be downloaded"]);

    const cancelSink = memorySink();
    const c = start(t, cancelSink, "/b");
    c.chunk(0, bytes(10));
    await flush();
    t.files.cancel(c.id);
    c.chunk(1, bytes(10));
    await expect(c.done).rejects.toThrow("cancelled");
    await flush();
    expect(cancelSink.log).toEqual(["write-start 10", "write-end 10", "abort cancelled"]);

    const keptSink = memorySink();
    const k = start(t, keptSink, "/c");
    k.chunk(0, bytes(10));
    await flush();
    t.ch.close();
    await expect(k.done).rejects.toThrow("Connection closed");
    await flush();
    expect(keptSink.log).toEqual(["write-start 10", "write-end 10"]);
  });
});

describe("channel messages", () => {
  it("roots, listings and errors are emitted; junk and unknown ids are ignored", () => {
    const t = setup();
    const seen: unknown[] = [];
    t.files.on("roots", (r: unknown) => seen.push(["roots", r]));
    t.files.on("listing", (...a: unknown[]) => seen.push(["listing", ...a]));
    t.files.on("error", (...a: unknown[]) => seen.push(["error", ...a]));
    t.ch.receive("not json");
    t.ch.receive({ type: "Mystery", payload: {} });
    t.ch.receive({ type: "TransferComplete", payload: { transfer_id: "dl-0-0" } });
    t.ch.receive({ type: "Roots", payload: { roots: [{ name: "Home", path: "/home/u" }] } });
    t.ch.receive({ type: "DirectoryContents", payload: { path: "/home/u", parent: null, entries: [] } });
    t.ch.receive({ type: "OpError", payload: { path: ".x", error: "Hidden files and folders are not shared" } });
    expect(seen).toEqual([
      ["roots", [{ name: "Home", path: "/home/u" }]],
      ["listing", "/home/u", null, []],
      ["error", ".x", "Hidden files and folders are not shared"],
    ]);
    t.files.createDirectory("/home/u/new");
    t.files.deleteEntry("/home/u/old");
    expect(t.ch.messages().map((m) => [m.type, m.payload.path])).toEqual([
      ["CreateDirectory", "/home/u/new"],
      ["DeleteEntry", "/home/u/old"],
    ]);
  });

  it("the host's refusal of file transfer fails uploads and downloads still waiting for their info", async () => {
    const t = setup();
    const up = t.files.upload(memorySource(bytes(50_000)), "/u");
    const waiting = t.files.download("/w", memorySink());
    const runningSink = memorySink();
    const running = t.files.download("/r", runningSink);
    const [wId, rId] = t.sentOf("DownloadStart").map((d) => d.transfer_id);
    t.ack(t.sentOf("UploadStart")[0].transfer_id, maxU64);
    t.ch.receive({ type: "DownloadInfo", payload: { transfer_id: rId, file_name: "r", file_size: 4 } });
    t.ch.receive({ type: "OpError", payload: { path: "", error: "File transfer is not permitted by the host" } });
    await expect(up).rejects.toThrow("File transfer is not permitted by the host");
    await expect(waiting).rejects.toThrow("File transfer is not permitted by the host");
    expect(t.files.downloads.has(wId)).toBe(false);
    // A download the host already started ends by its own TransferError or completion.
    expect(t.files.downloads.has(rId)).toBe(true);
    t.ch.receive({ type: "TransferError", payload: { transfer_id: rId, error: "File transfer is not permitted by the host" } });
    await expect(running).rejects.toThrow("File transfer is not permitted by the host");
  });
});
