// The lossless tile receiver: reassembles and decodes the host's PNG tiles, applies them and the
// host's invalidations in the order the host issued them (the two channels may deliver out of
// step), keeps the tiles that cover the picture on an 8-pixel grid and says for which video
// frames the tiles are valid. It sends nothing back.
import { Emitter, type Listener } from "../emitter";
import { OwnershipGrid } from "./grid";
import {
  contains, intersect, isAfter, isAtOrAfter, nextSerial, overlaps, parseTileRecord, pngHeaderSize,
  tileLimits as L, type TileRecord, type TileRect,
} from "./records";

/** What the renderer draws from: an image bitmap, or anything shaped like one in tests. */
export interface TileImage {
  readonly width: number;
  readonly height: number;
  close(): void;
}

export type TileDecoder = (png: Uint8Array) => Promise<TileImage>;

export type TileOp =
  | { kind: "reset"; width: number; height: number }
  | { kind: "update"; rect: TileRect; image: TileImage }
  | { kind: "invalidate"; rect: TileRect };

export interface TileFence {
  epoch: number;
  from: number;
  rtp: number;
}

export interface TileReceiverOptions {
  decode?: TileDecoder;
  now?: () => number;
}

/** Decodes one PNG exactly as sent: no premultiplied alpha, no colour-space conversion. */
export const decodeTileImage: TileDecoder = async (png) => {
  if (typeof createImageBitmap !== "function") throw new Error("createImageBitmap is not available");
  const blob = new Blob([png as Uint8Array<ArrayBuffer>], { type: "image/png" });
  return createImageBitmap(blob, { premultiplyAlpha: "none", colorSpaceConversion: "none" });
};

type UpdateState = "receiving" | "decoding" | "ready" | "failed";

interface Pending {
  seq: number;
  epoch: number;
  after: number;
  rect: TileRect;
  parts: number;
  pieces: Array<Uint8Array | undefined>;
  received: number;
  state: UpdateState;
  image: TileImage | null;
  later: TileRect[];
  start: number;
  dropped: boolean;
}

interface Early {
  epoch: number;
  rect: TileRect;
  cseq: number;
  upto: number;
}

interface RefreshWindow {
  epoch: number;
  after: number;
  last: number | null;
  started: number;
  touched: number;
  released: boolean;
}

interface Tile {
  id: number;
  rect: TileRect;
  image: TileImage;
  holes: TileRect[];
  cells: number;
}

interface WaitingFence extends TileFence {
  cseq: number;
}

export class TileReceiver extends Emitter {
  epoch: number | null = null;
  width = 0;
  height = 0;
  fence: TileFence | null = null;
  bytesReceived = 0;
  updatesApplied = 0;
  updatesDropped = 0;

  private readonly decode: TileDecoder;
  private readonly now: () => number;
  private syncNext = 1;
  private syncAhead = new Set<number>();
  private lastSeq: number | null = null;
  private resetSync: number | null = null;
  private fencedAt = 0;
  private fencesWaiting: WaitingFence[] = [];
  private assembly = new Map<number, Pending>();
  private queue: Pending[] = [];
  private early: Early[] = [];
  private windows: RefreshWindow[] = [];
  private tiles = new Map<number, Tile>();
  private retainedPixels = 0;
  private nextTileId = 1;
  private readonly grid = new OwnershipGrid();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private timerAt = 0;

  constructor(options: TileReceiverOptions = {}) {
    super();
    this.decode = options.decode ?? decodeTileImage;
    this.now = options.now ?? (() => Date.now());
  }

  get retained(): number {
    return this.tiles.size;
  }
  get pending(): number {
    return this.queue.length;
  }
  get coveredPixels(): number {
    return this.grid.covered;
  }

  /** A new "op" listener first hears the state as it stands. */
  override on(event: string, listener: Listener): () => void {
    const off = super.on(event, listener);
    if (event === "op") this.replay(listener);
    return off;
  }

  receive(record: ArrayBuffer | ArrayBufferView): void {
    let bytes: Uint8Array;
    if (record instanceof ArrayBuffer) bytes = new Uint8Array(record);
    else if (ArrayBuffer.isView(record)) bytes = new Uint8Array(record.buffer, record.byteOffset, record.byteLength);
    else return;
    this.bytesReceived += bytes.byteLength;
    const r = parseTileRecord(bytes);
    if (!r) return;
    if ("cseq" in r) {
      this.syncRecord(r);
      return;
    }
    if (this.epoch !== null && r.epoch < this.epoch) return;
    if (this.epoch === null || r.epoch > this.epoch) this.startEpoch(r.epoch, 0, 0, null);
    if (r.kind === "update") this.assemble(r);
    else this.refreshRecord(r);
  }

  /** Whether the tiles as applied match the video frame with this RTP timestamp. */
  covers(rtp?: number | null): boolean {
    const f = this.fence;
    if (!f || f.epoch !== this.epoch) return false;
    if (typeof rtp === "number" && Number.isFinite(rtp)) {
      const t = rtp >>> 0;
      return isAtOrAfter(t, f.from) && isAtOrAfter(f.rtp, t);
    }
    return this.syncAhead.size === 0 && this.fencesWaiting.length === 0 && this.now() - this.fencedAt <= L.freshFenceMs;
  }

  coveragePercent(width = this.width, height = this.height): number {
    const area = width * height;
    return area > 0 ? Math.min(100, (this.grid.covered * 100) / area) : 0;
  }

  replay(listener: Listener): void {
    listener({ kind: "reset", width: this.width, height: this.height } satisfies TileOp);
    for (const tile of this.tiles.values()) {
      listener({ kind: "update", rect: tile.rect, image: tile.image } satisfies TileOp);
      for (const hole of tile.holes) listener({ kind: "invalidate", rect: hole } satisfies TileOp);
    }
  }

  clear(): void {
    this.epoch = null;
    this.fence = null;
    this.fencesWaiting = [];
    this.syncNext = 1;
    this.syncAhead.clear();
    this.lastSeq = null;
    this.resetSync = null;
    this.bytesReceived = 0;
    this.updatesApplied = 0;
    this.updatesDropped = 0;
    this.clearForSize(0, 0, null);
  }

  // ---- sync records ----

  private syncRecord(r: Extract<TileRecord, { cseq: number }>): void {
    if (!this.noteSync(r.cseq)) return;
    if (this.epoch === null || r.epoch >= this.epoch) {
      if (r.kind === "reset") this.startEpoch(r.epoch, r.rect.w, r.rect.h, r.cseq);
      else if (this.epoch === null || r.epoch > this.epoch) this.startEpoch(r.epoch, 0, 0, null);
      if (r.kind === "invalidate") {
        const bounds = { x: 0, y: 0, w: this.width || L.maxSide, h: this.height || L.maxSide };
        const rect = intersect(r.rect, bounds);
        if (rect) this.invalidate(rect, { cseq: r.cseq, upto: r.upto });
      } else if (r.kind === "fence") {
        this.fencesWaiting.push({ cseq: r.cseq, epoch: r.epoch, from: r.from, rtp: r.rtp });
        if (this.fencesWaiting.length > L.maxFencesWaiting) this.fencesWaiting.shift();
      }
    }
    this.promoteFences();
    this.pump();
  }

  /** Notes a cseq; false for a duplicate or stale one. */
  private noteSync(cseq: number): boolean {
    if (this.syncAhead.has(cseq) || !isAtOrAfter(cseq, this.syncNext)) return false;
    if (cseq === this.syncNext) {
      this.syncNext = nextSerial(this.syncNext);
      while (this.syncAhead.delete(this.syncNext)) this.syncNext = nextSerial(this.syncNext);
      return true;
    }
    this.syncAhead.add(cseq);
    if (this.syncAhead.size > L.maxSyncAhead) {
      // The gap will not fill: start over past everything held.
      let largest = cseq;
      for (const c of this.syncAhead) if (isAfter(c, largest)) largest = c;
      this.syncNext = nextSerial(largest);
      this.syncAhead.clear();
      this.fencesWaiting = [];
      this.fence = null;
      this.resetSync = null;
      this.clearForSize(0, 0, null);
    }
    return true;
  }

  private syncedTo(c: number): boolean {
    return !isAtOrAfter(c, this.syncNext);
  }

  private promoteFences(): void {
    let best: WaitingFence | null = null;
    this.fencesWaiting = this.fencesWaiting.filter((f) => {
      if (!this.syncedTo(f.cseq)) return true;
      if (!best || isAfter(f.cseq, best.cseq)) best = f;
      return false;
    });
    const chosen = best as WaitingFence | null;
    if (chosen && chosen.epoch === this.epoch) {
      this.fence = { epoch: chosen.epoch, from: chosen.from, rtp: chosen.rtp };
      this.fencedAt = this.now();
      this.emit("fence");
    }
  }

  // ---- epochs and clearing ----

  private startEpoch(epoch: number, width: number, height: number, resetCseq: number | null): void {
    if (epoch !== this.epoch) {
      this.fence = null;
      this.resetSync = null;
    }
    this.epoch = epoch;
    if (resetCseq !== null) this.resetSync = resetCseq;
    this.fencesWaiting = this.fencesWaiting.filter((f) => f.epoch >= epoch);
    this.clearForSize(width, height, resetCseq);
  }

  private clearForSize(width: number, height: number, resetCseq: number | null): void {
    this.stopTimer();
    const isReset = resetCseq !== null;
    const keeps = (epoch: number, stamp: number) => isReset && epoch === this.epoch && isAtOrAfter(stamp, resetCseq);
    this.windows = isReset ? this.windows.filter((w) => w.epoch === this.epoch) : [];
    const kept: Pending[] = [];
    for (const u of this.queue) {
      if (keeps(u.epoch, u.after)) kept.push(u);
      else this.forget(u);
    }
    this.queue = kept;
    this.early = this.early.filter((e) => keeps(e.epoch, e.cseq) && e.cseq !== resetCseq);
    for (const tile of this.tiles.values()) tile.image.close();
    this.tiles.clear();
    this.retainedPixels = 0;
    this.width = width;
    this.height = height;
    this.grid.make(width, height);
    this.emitOp({ kind: "reset", width, height });
  }

  private forget(u: Pending): void {
    u.dropped = true;
    u.image?.close();
    u.image = null;
    u.pieces = [];
    if (this.assembly.get(u.seq) === u) this.assembly.delete(u.seq);
  }

  // ---- refresh windows ----

  private refreshRecord(r: Extract<TileRecord, { kind: "refresh" | "refresh-end" }>): void {
    const now = this.now();
    if (r.kind === "refresh") {
      for (const w of this.windows) if (w.last === null) w.last = r.seq;
      this.windows.push({ epoch: r.epoch, after: r.seq, last: null, started: now, touched: now, released: false });
      if (this.windows.length > L.maxRefreshWindows) this.windows.shift();
    } else {
      const w = this.windows.find((x) => x.epoch === r.epoch && x.last === null);
      if (w) {
        w.last = r.seq;
        w.touched = now;
      }
    }
    this.pump();
  }

  private windowOf(u: Pending): RefreshWindow | undefined {
    return this.windows.find(
      (w) => w.epoch === u.epoch && isAfter(u.seq, w.after) && (w.last === null || isAtOrAfter(w.last, u.seq)),
    );
  }

  private holdEnd(w: RefreshWindow): number {
    return Math.min(w.touched + L.stallMs, w.started + L.refreshLongestMs);
  }

  private holds(w: RefreshWindow): boolean {
    if (w.released) return false;
    if (this.now() >= this.holdEnd(w)) {
      w.released = true;
      return false;
    }
    if (w.last === null) return true;
    return this.queue.some((u) => this.windowOf(u) === w && u.state !== "failed" && !(u.state === "ready" && this.syncedTo(u.after)));
  }

  // ---- assembly ----

  private assemble(r: Extract<TileRecord, { kind: "update" }>): void {
    let u = this.assembly.get(r.seq);
    if (u) {
      const same = u.parts === r.parts && u.rect.x === r.rect.x && u.rect.y === r.rect.y && u.rect.w === r.rect.w && u.rect.h === r.rect.h;
      if (!same) return;
    } else {
      if (this.lastSeq === null || isAfter(r.seq, this.lastSeq)) {
        this.lastSeq = r.seq;
        const last = r.seq;
        this.early = this.early.filter((e) => isAfter(e.upto, last));
      }
      const bounds = { x: 0, y: 0, w: this.width || L.maxSide, h: this.height || L.maxSide };
      const refused =
        (this.resetSync !== null && !isAtOrAfter(r.after, this.resetSync)) ||
        r.parts > L.maxParts || r.rect.w === 0 || r.rect.h === 0 || !contains(bounds, r.rect);
      if (refused) {
        if (r.part === 0) this.updatesDropped++;
        return;
      }
      u = {
        seq: r.seq, epoch: r.epoch, after: r.after, rect: r.rect, parts: r.parts,
        pieces: new Array(r.parts), received: 0, state: "receiving", image: null,
        later: [], start: this.now(), dropped: false,
      };
      for (const e of this.early) {
        if (e.epoch === u.epoch && isAtOrAfter(e.upto, u.seq) && overlaps(e.rect, u.rect)) u.later.push(e.rect);
      }
      this.assembly.set(u.seq, u);
      this.queue.push(u);
      if (this.assembly.size > L.maxAssembling) this.giveUp(this.assembly.values().next().value as Pending);
      if (this.queue.length > L.maxQueued) {
        const head = this.queue[0];
        const w = head && this.windowOf(head);
        if (w) w.released = true;
        this.pump();
        if (this.queue.length > L.maxQueued) this.giveUp(this.queue[0]);
      }
      if (u.dropped) return;
    }
    if (u.pieces[r.part]) return;
    u.pieces[r.part] = r.piece.slice();
    u.received++;
    const w = this.windowOf(u);
    if (w) w.touched = this.now();
    if (u.received === u.parts) this.finishAssembly(u);
  }

  private finishAssembly(u: Pending): void {
    this.assembly.delete(u.seq);
    const total = u.pieces.reduce((n, p) => n + (p?.byteLength ?? 0), 0);
    const png = new Uint8Array(total);
    let at = 0;
    for (const p of u.pieces) {
      png.set(p as Uint8Array, at);
      at += (p as Uint8Array).byteLength;
    }
    u.pieces = [];
    // A header naming another size would fail after decoding anyway; refusing it first keeps a
    // few bytes from making the browser allocate a huge picture.
    const named = pngHeaderSize(png);
    if (!named || named.width !== u.rect.w || named.height !== u.rect.h) {
      u.state = "failed";
      this.pump();
      return;
    }
    u.state = "decoding";
    let decoding: Promise<TileImage>;
    try {
      decoding = this.decode(png);
    } catch (error) {
      decoding = Promise.reject(error);
    }
    decoding.then(
      (image) => {
        if (u.dropped || u.state !== "decoding") {
          image.close();
          return;
        }
        if (image.width !== u.rect.w || image.height !== u.rect.h) {
          image.close();
          u.state = "failed";
        } else {
          u.image = image;
          u.state = "ready";
        }
        this.pump();
      },
      () => {
        if (u.dropped || u.state !== "decoding") return;
        u.state = "failed";
        this.pump();
      },
    );
  }

  private giveUp(u: Pending): void {
    this.forget(u);
    u.state = "failed";
    this.pump();
  }

  // ---- the queue ----

  private pump(): void {
    const now = this.now();
    while (this.queue.length > 0) {
      const head = this.queue[0];
      if (head.state === "receiving") {
        if (this.queue.length === 1) return;
        if (now < head.start + L.stallMs) {
          this.wakeAt(head.start + L.stallMs);
          return;
        }
        this.forget(head);
        head.state = "failed";
      }
      if (head.state === "decoding") return;
      if (head.state === "ready" && !this.syncedTo(head.after)) return;
      const w = this.windowOf(head);
      if (w && this.holds(w)) {
        this.wakeAt(this.holdEnd(w));
        return;
      }
      this.queue.shift();
      if (head.state === "ready" && head.image) this.apply(head, head.image);
      else this.updatesDropped++;
    }
    this.windows = this.windows.filter((w) => w.last === null);
  }

  private wakeAt(at: number): void {
    if (this.timer !== null && this.timerAt <= at) return;
    this.stopTimer();
    this.timerAt = at;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.pump();
    }, Math.max(0, at - this.now()));
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // ---- tiles ----

  private apply(u: Pending, image: TileImage): void {
    u.image = null;
    this.updatesApplied++;
    const tile: Tile = { id: this.nextTileId++, rect: u.rect, image, holes: [], cells: 0 };
    this.tiles.set(tile.id, tile);
    this.retainedPixels += u.rect.w * u.rect.h;
    this.emitOp({ kind: "update", rect: tile.rect, image });
    if (this.width === 0) this.grid.growTo(tile.rect);
    tile.cells += this.grid.assign(tile.rect, tile.id, (former) => this.loseCell(former));
    for (const rect of u.later) {
      const inside = intersect(rect, tile.rect);
      if (inside) this.invalidate(inside, null);
    }
    if (this.tiles.has(tile.id) && tile.cells === 0) this.release(tile, false);
    const budget = L.retainedFactor * Math.max(this.grid.pixels, u.rect.w * u.rect.h);
    while (this.retainedPixels > budget && this.tiles.size > 1) {
      this.release(this.tiles.values().next().value as Tile, true);
    }
  }

  private loseCell(id: number): void {
    const t = this.tiles.get(id);
    if (!t) return;
    t.cells--;
    if (t.cells === 0) this.release(t, false);
  }

  private invalidate(rect: TileRect, stamp: { cseq: number; upto: number } | null): void {
    this.emitOp({ kind: "invalidate", rect });
    for (const tile of this.tiles.values()) {
      const overlap = intersect(rect, tile.rect);
      if (!overlap || tile.holes.some((h) => contains(h, overlap))) continue;
      tile.holes = tile.holes.filter((h) => !contains(overlap, h));
      tile.holes.push(overlap);
    }
    this.grid.free(rect, (former) => {
      const t = this.tiles.get(former);
      if (t) t.cells--;
    });
    if (stamp) {
      for (const u of this.queue) {
        if (isAtOrAfter(stamp.upto, u.seq) && overlaps(rect, u.rect)) u.later.push(rect);
      }
      const unseen = this.lastSeq === null ? stamp.upto !== 0 : isAfter(stamp.upto, this.lastSeq);
      if (this.epoch !== null && unseen) {
        this.early.push({ epoch: this.epoch, rect, cseq: stamp.cseq, upto: stamp.upto });
        if (this.early.length > L.maxEarly) this.early.shift();
      }
    }
    for (const tile of [...this.tiles.values()]) {
      if (tile.holes.length > L.maxHoles && this.tiles.has(tile.id)) this.release(tile, true);
    }
  }

  private release(tile: Tile, withInvalidation: boolean): void {
    if (!this.tiles.delete(tile.id)) return;
    this.retainedPixels -= tile.rect.w * tile.rect.h;
    tile.image.close();
    if (!withInvalidation || tile.cells === 0) return;
    const runs = this.grid.runsOf(tile.id);
    tile.cells = 0;
    for (const rect of runs) this.invalidate(rect, null);
  }

  private emitOp(op: TileOp): void {
    this.emit("op", op);
  }
}
