// @vitest-environment node
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TileReceiver, type TileOp } from "./receiver";
import { parseTileRecord, pngHeaderSize } from "./records";
import { fakePng, headerDecoder, rec } from "./testRecords";

const settle = () => vi.advanceTimersByTimeAsync(0);

function receiver(decode = headerDecoder()) {
  const t = new TileReceiver({ decode });
  const ops: TileOp[] = [];
  t.on("op", (op: TileOp) => ops.push(op));
  ops.length = 0;
  const kinds = () => ops.map((o) => (o.kind === "reset" ? `reset ${o.width}x${o.height}` : `${o.kind} ${o.rect.x},${o.rect.y},${o.rect.w},${o.rect.h}`));
  return { t, ops, kinds, decode };
}

/** A receiver in epoch 1 of a 64 x 64 picture, its reset being sync record 1. */
function started(decode = headerDecoder()) {
  const r = receiver(decode);
  r.t.receive(rec.reset(1, 64, 64, 1));
  r.ops.length = 0;
  return r;
}

const tile = (seq: number, x: number, y: number, w: number, h: number, after = 1) =>
  rec.update(1, { x, y, w, h }, seq, after, fakePng(w, h));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("tile records", () => {
  const golden = (name: string) => new Uint8Array(readFileSync(new URL(`./golden/${name}.bin`, import.meta.url)));

  it("reads the host's own records field by field", () => {
    expect(parseTileRecord(golden("update"))).toMatchObject({
      kind: "update", epoch: 7, rect: { x: 8, y: 16, w: 4, h: 4 }, seq: 9, part: 0, parts: 1, after: 5,
    });
    expect(pngHeaderSize((parseTileRecord(golden("update")) as { piece: Uint8Array }).piece)).toEqual({ width: 4, height: 4 });
    expect(parseTileRecord(golden("invalidate"))).toEqual({ kind: "invalidate", epoch: 7, rect: { x: 100, y: 200, w: 300, h: 40 }, cseq: 6, upto: 10 });
    expect(parseTileRecord(golden("reset"))).toEqual({ kind: "reset", epoch: 8, rect: { x: 0, y: 0, w: 1920, h: 1080 }, cseq: 1, upto: 12 });
    expect(parseTileRecord(golden("fence"))).toEqual({
      kind: "fence", epoch: 7, rect: { x: 0, y: 0, w: 0, h: 0 }, cseq: 0xffffffff, upto: 9, from: 0xfffffff0, rtp: 0x10,
    });
    expect(parseTileRecord(golden("refresh"))).toMatchObject({ kind: "refresh", epoch: 7, seq: 11 });
    expect(parseTileRecord(golden("refresh-end"))).toMatchObject({ kind: "refresh-end", epoch: 7, seq: 14 });
    const [a, b] = [parseTileRecord(golden("update-two.0")), parseTileRecord(golden("update-two.1"))] as Array<{ piece: Uint8Array }>;
    expect(a).toMatchObject({ epoch: 0x01020304, seq: 0xfffffffe, part: 0, parts: 2, after: 0x80000001, rect: { w: 64, h: 64 } });
    expect(b).toMatchObject({ part: 1, parts: 2 });
    const joined = [...a.piece, ...b.piece];
    expect(joined.length).toBe(16370);
    expect(joined.every((v, i) => v === ((i * 7) & 0xff))).toBe(true);
  });

  it("ignores short, unknown and impossible records but counts their bytes", () => {
    const fence = new Uint8Array(rec.fence(1, 1, 0, 0, 0));
    const update = new Uint8Array(rec.update(1, { w: 4, h: 4 }, 1, 0, new Uint8Array(0)));
    const cases: Array<[string, Uint8Array, boolean]> = [
      ["12-byte header", fence.subarray(0, 12), false],
      ["24-byte update", update.subarray(0, 24), false],
      ["25-byte update, empty piece", update, true],
      ["28-byte fence", fence.subarray(0, 28), false],
      ["29-byte fence", fence, true],
      ["kind 7", Uint8Array.from([7, ...fence.subarray(1)]), false],
      ["parts 0", new Uint8Array(rec.update(1, { w: 4, h: 4 }, 1, 0, new Uint8Array(1), 0, 0)), false],
      ["part 2 of 2", new Uint8Array(rec.update(1, { w: 4, h: 4 }, 1, 0, new Uint8Array(1), 2, 2)), false],
    ];
    for (const [name, bytes, parses] of cases) expect(parseTileRecord(bytes) !== null, name).toBe(parses);
    const { t } = receiver();
    t.receive(fence.subarray(0, 28));
    t.receive(new Uint8Array(new ArrayBuffer(64), 8, 20));
    expect(t.bytesReceived).toBe(48);
    expect(t.epoch).toBeNull();
    t.receive(fence);
    expect(t.epoch).toBe(1);
    t.clear();
    expect(t.bytesReceived).toBe(0);
    expect(t.epoch).toBeNull();
  });

  it("applies a golden update of the host", async () => {
    const { t, kinds } = receiver();
    t.receive(rec.reset(7, 64, 64, 1));
    t.receive(golden("update"));
    for (const cseq of [2, 3, 4, 5]) t.receive(rec.fence(7, cseq, 0, 0, 0));
    await settle();
    expect(kinds()).toEqual(["reset 64x64", "update 8,16,4,4"]);
    expect(t.updatesApplied).toBe(1);
  });
});

describe("tile receiver", () => {
  it("drops a PNG whose header names another size before decoding it", async () => {
    const { t, kinds, decode } = started();
    t.receive(rec.update(1, { x: 8, y: 8, w: 4, h: 4 }, 1, 1, fakePng(5, 5)));
    t.receive(rec.update(1, { x: 8, y: 8, w: 4, h: 4 }, 2, 1, fakePng(100_000, 100_000)));
    t.receive(rec.update(1, { x: 8, y: 8, w: 4, h: 4 }, 3, 1, Uint8Array.of(1, 2, 3)));
    await settle();
    expect(decode.calls).toBe(0);
    expect(t.updatesDropped).toBe(3);
    expect(kinds()).toEqual([]);
  });

  it("drops an update whose decoded picture is not its rectangle, and one that fails to decode", async () => {
    const wrong = started(headerDecoder({ width: 5, height: 5 }));
    wrong.t.receive(tile(1, 8, 8, 4, 4));
    await settle();
    expect(wrong.t.updatesDropped).toBe(1);
    expect(wrong.decode.images[0].closed).toBe(true);
    expect(wrong.kinds()).toEqual([]);
    const failing = started(Object.assign(async () => Promise.reject(new Error("bad")), { calls: 0, images: [] }));
    failing.t.receive(tile(1, 8, 8, 4, 4));
    await settle();
    expect(failing.t.updatesDropped).toBe(1);
  });

  it("holds a decoded update until the sync records it was made after have arrived", async () => {
    const { t, kinds } = started();
    t.receive(tile(1, 0, 0, 8, 8, 5));
    await settle();
    expect(t.pending).toBe(1);
    for (const cseq of [2, 3, 4]) t.receive(rec.invalidate(1, { x: 32, y: 32, w: 8, h: 8 }, cseq, 0));
    expect(t.updatesApplied).toBe(0);
    t.receive(rec.invalidate(1, { x: 32, y: 32, w: 8, h: 8 }, 5, 0));
    expect(t.updatesApplied).toBe(1);
    expect(kinds().at(-1)).toBe("update 0,0,8,8");
  });

  it("applies sync records beyond a gap at once and promotes a fence only when the gap fills", () => {
    const { t, kinds } = receiver();
    const fence = vi.fn();
    t.on("fence", fence);
    t.receive(rec.invalidate(1, { x: 0, y: 0, w: 8, h: 8 }, 2, 0));
    t.receive(rec.fence(1, 3, 0, 100, 200));
    expect(kinds()).toEqual(["reset 0x0", "invalidate 0,0,8,8"]);
    expect(t.fence).toBeNull();
    t.receive(rec.invalidate(1, { x: 8, y: 0, w: 8, h: 8 }, 1, 0));
    expect(t.fence).toEqual({ epoch: 1, from: 100, rtp: 200 });
    expect(fence).toHaveBeenCalledTimes(1);
    // Duplicates and stale records change nothing.
    t.receive(rec.invalidate(1, { x: 16, y: 0, w: 8, h: 8 }, 2, 0));
    t.receive(rec.invalidate(1, { x: 16, y: 0, w: 8, h: 8 }, 0, 0));
    expect(kinds()).toHaveLength(3);
  });

  it("re-applies an invalidation that overtook its update right after the update", async () => {
    const { t, kinds } = started();
    t.receive(rec.invalidate(1, { x: 4, y: 4, w: 2, h: 2 }, 2, 10));
    t.receive(tile(9, 0, 0, 16, 16));
    await settle();
    expect(kinds()).toEqual(["invalidate 4,4,2,2", "update 0,0,16,16", "invalidate 4,4,2,2"]);
    const replayed: TileOp[] = [];
    t.replay((op: TileOp) => replayed.push(op));
    expect(replayed.map((o) => o.kind)).toEqual(["reset", "update", "invalidate"]);
  });

  it("shows a refresh all at once, holding a missing piece 3,000 ms and never past 10,000 ms", async () => {
    const run = async (pieceEveryMs: number | null) => {
      const { t } = started();
      t.receive(rec.refresh(1, 0));
      t.receive(tile(1, 0, 0, 8, 8));
      t.receive(rec.update(1, { x: 8, y: 0, w: 8, h: 8 }, 2, 1, fakePng(8, 8), 0, 20));
      t.receive(tile(3, 16, 0, 8, 8));
      t.receive(rec.refreshEnd(1, 3));
      await settle();
      let part = 1;
      const applied: number[] = [];
      for (let ms = 1_000; ms <= 11_000; ms += 1_000) {
        if (pieceEveryMs && ms % pieceEveryMs === 0 && part < 19) t.receive(rec.update(1, { x: 8, y: 0, w: 8, h: 8 }, 2, 1, new Uint8Array(1), part++, 20));
        await vi.advanceTimersByTimeAsync(1_000);
        applied.push(t.updatesApplied);
      }
      return { applied, dropped: t.updatesDropped };
    };
    // Untouched, the hold ends 3,000 ms after refresh-end; the blocked update is given up then.
    expect(await run(null)).toEqual({ applied: [0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2], dropped: 1 });
    // Pieces keep touching it, but 10,000 ms after the refresh began the hold ends anyway.
    expect((await run(2_000)).applied).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2]);
  });

  it("shows a complete refresh once its end has arrived", async () => {
    const { t } = started();
    t.receive(rec.refresh(1, 0));
    for (const seq of [1, 2, 3]) t.receive(tile(seq, (seq - 1) * 8, 0, 8, 8));
    await settle();
    expect(t.updatesApplied).toBe(0);
    t.receive(rec.refreshEnd(1, 3));
    expect(t.updatesApplied).toBe(3);
  });

  it("starts over on a new epoch and ignores the old one's tiles", async () => {
    const { t, kinds } = started();
    t.receive(tile(1, 0, 0, 16, 16));
    await settle();
    expect(t.retained).toBe(1);
    t.receive(rec.reset(2, 64, 32, 2, 1));
    expect(kinds().at(-1)).toBe("reset 64x32");
    expect(t.retained).toBe(0);
    expect(t.coveredPixels).toBe(0);
    t.receive(tile(2, 0, 0, 16, 16));
    await settle();
    expect(t.pending + t.retained + t.updatesApplied).toBe(1);
  });

  it("draws a tile owning no whole cell once without retaining it", async () => {
    const { t, kinds } = started();
    t.receive(tile(1, 3, 3, 4, 4));
    await settle();
    expect(kinds()).toEqual(["update 3,3,4,4"]);
    expect(t.retained).toBe(0);
    expect(t.coveredPixels).toBe(0);
  });

  it("counts whole cells as covered, edge cells included", async () => {
    const r = receiver();
    r.t.receive(rec.reset(1, 60, 60, 1));
    r.t.receive(rec.update(1, { x: 4, y: 4, w: 56, h: 56 }, 1, 1, fakePng(56, 56)));
    await settle();
    // Columns 1..7 reach the right edge, the last only 4 pixels wide.
    expect(r.t.coveredPixels).toBe(52 * 52);
    expect(r.t.coveragePercent()).toBeCloseTo((52 * 52 * 100) / 3600);
  });

  it("matches frames between the fence's RTP timestamps, across the wrap", async () => {
    const { t } = started();
    expect(t.covers(5)).toBe(false);
    t.receive(rec.fence(1, 2, 0, 0xfffffff0, 0x10));
    const cases: Array<[number | undefined, boolean]> = [
      [0xfffffff0, true], [0xfffffffa, true], [0, true], [0x10, true], [0x11, false], [0xffffffef, false], [-6, true],
    ];
    for (const [rtp, want] of cases) expect(t.covers(rtp), String(rtp)).toBe(want);
    expect(t.covers()).toBe(true);
    await vi.advanceTimersByTimeAsync(401);
    expect(t.covers()).toBe(false);
    t.receive(rec.fence(1, 4, 0, 0, 0));
    expect(t.covers(undefined)).toBe(false); // record 3 is missing
  });
});

describe("tile receiver limits", () => {
  it("gives up the oldest of more than 8 updates being assembled", () => {
    const { t } = started();
    for (let seq = 1; seq <= 9; seq++) t.receive(rec.update(1, { w: 8, h: 8 }, seq, 1, new Uint8Array(1), 0, 2));
    expect(t.updatesDropped).toBe(1);
    expect(t.pending).toBe(8);
  });

  it("refuses more than 512 parts, empty and out-of-bounds rectangles, counting each once", () => {
    const { t } = started();
    t.receive(rec.update(1, { w: 8, h: 8 }, 1, 1, new Uint8Array(1), 0, 513));
    t.receive(rec.update(1, { w: 8, h: 8 }, 1, 1, new Uint8Array(1), 1, 513));
    t.receive(rec.update(1, { w: 0, h: 8 }, 2, 1, new Uint8Array(1)));
    t.receive(rec.update(1, { x: 60, w: 8, h: 8 }, 3, 1, new Uint8Array(1)));
    expect(t.updatesDropped).toBe(3);
    expect(t.pending).toBe(0);
  });

  it("gives up the head of more than 256 queued updates", async () => {
    const { t } = started();
    for (let seq = 1; seq <= 257; seq++) t.receive(tile(seq, 0, 0, 8, 8, 9));
    await settle();
    expect(t.pending).toBe(256);
    expect(t.updatesDropped).toBe(1);
  });

  it("starts over when more than 4,096 sync records wait beyond a gap", async () => {
    const { t, kinds } = started();
    t.receive(tile(1, 0, 0, 8, 8));
    await settle();
    for (let cseq = 3; cseq <= 4099; cseq++) t.receive(rec.invalidate(1, { x: 32, y: 32, w: 8, h: 8 }, cseq, 0));
    expect(t.retained).toBe(0);
    expect(kinds()).toContain("reset 0x0");
    const before = kinds().length;
    t.receive(rec.invalidate(1, { x: 0, y: 0, w: 8, h: 8 }, 2, 0));
    expect(kinds()).toHaveLength(before);
    t.receive(rec.invalidate(1, { x: 0, y: 0, w: 8, h: 8 }, 4100, 0));
    expect(kinds()).toHaveLength(before + 1);
  });

  it("releases a tile with more than 64 holes, invalidating the cells it still owns", async () => {
    const { t, kinds } = started();
    t.receive(tile(1, 0, 0, 64, 8));
    await settle();
    for (let i = 0; i < 65; i++) t.receive(rec.invalidate(1, { x: i % 64, y: i < 64 ? 0 : 1, w: 1, h: 1 }, i + 2, 1));
    expect(t.retained).toBe(0);
    expect(kinds().at(-1)).toBe("invalidate 0,0,64,8");
    expect(t.coveredPixels).toBe(0);
  });

  it("keeps retained pixels within four times the grid, releasing the oldest", async () => {
    const { t, decode } = started();
    for (let seq = 1; seq <= 5; seq++) {
      t.receive(tile(seq, 0, 0, 64, 64));
      await settle();
      t.receive(rec.invalidate(1, { x: 0, y: 0, w: 64, h: 64 }, seq + 1, seq));
    }
    expect(t.retained).toBe(4);
    expect(decode.images.map((i) => i.closed)).toEqual([true, false, false, false, false]);
  });
});
