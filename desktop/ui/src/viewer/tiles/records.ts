// The host's tile records as the receiver reads them: one record per data-channel message,
// big-endian and unsigned, a 13-byte header first.

export interface TileRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type TileRecord =
  | { kind: "update"; epoch: number; rect: TileRect; seq: number; part: number; parts: number; after: number; piece: Uint8Array }
  | { kind: "invalidate" | "reset"; epoch: number; rect: TileRect; cseq: number; upto: number }
  | { kind: "fence"; epoch: number; rect: TileRect; cseq: number; upto: number; from: number; rtp: number }
  | { kind: "refresh" | "refresh-end"; epoch: number; rect: TileRect; seq: number };

export const tileLimits = {
  maxParts: 512,
  maxSide: 8192,
  maxAssembling: 8,
  maxQueued: 256,
  maxSyncAhead: 4096,
  maxFencesWaiting: 1024,
  maxEarly: 4096,
  maxRefreshWindows: 64,
  refreshLongestMs: 10_000,
  stallMs: 3_000,
  retainedFactor: 4,
  maxHoles: 64,
  cell: 8,
  growStep: 64,
  freshFenceMs: 400,
} as const;

/** a is at or after b as 32-bit serial numbers. */
export const isAtOrAfter = (a: number, b: number): boolean => ((a - b) | 0) >= 0;
export const isAfter = (a: number, b: number): boolean => ((a - b) | 0) > 0;
export const nextSerial = (a: number): number => (a + 1) >>> 0;

const minLength: Record<number, number> = { 1: 25, 2: 21, 3: 21, 4: 29, 5: 17, 6: 17 };

/** The record, or null for a short one, an unknown kind or an update whose part is impossible. */
export function parseTileRecord(bytes: Uint8Array): TileRecord | null {
  if (bytes.byteLength < 13) return null;
  const kind = bytes[0];
  const need = minLength[kind];
  if (need === undefined || bytes.byteLength < need) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const epoch = view.getUint32(1);
  const rect = { x: view.getUint16(5), y: view.getUint16(7), w: view.getUint16(9), h: view.getUint16(11) };
  const n13 = view.getUint32(13);
  switch (kind) {
    case 1: {
      const part = view.getUint16(17);
      const parts = view.getUint16(19);
      if (parts === 0 || part >= parts) return null;
      return { kind: "update", epoch, rect, seq: n13, part, parts, after: view.getUint32(21), piece: bytes.subarray(25) };
    }
    case 2:
    case 3:
      return { kind: kind === 2 ? "invalidate" : "reset", epoch, rect, cseq: n13, upto: view.getUint32(17) };
    case 4:
      return { kind: "fence", epoch, rect, cseq: n13, upto: view.getUint32(17), from: view.getUint32(21), rtp: view.getUint32(25) };
    default:
      return { kind: kind === 5 ? "refresh" : "refresh-end", epoch, rect, seq: n13 };
  }
}

/** The size a PNG's header names, or null when the bytes do not start like a PNG. */
export function pngHeaderSize(png: Uint8Array): { width: number; height: number } | null {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (png.byteLength < 24 || signature.some((b, i) => png[i] !== b)) return null;
  // The first chunk must be IHDR: its width and height follow the chunk type.
  if (png[12] !== 0x49 || png[13] !== 0x48 || png[14] !== 0x44 || png[15] !== 0x52) return null;
  const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

export function overlaps(a: TileRect, b: TileRect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

export function intersect(a: TileRect, b: TileRect): TileRect | null {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const r = Math.min(a.x + a.w, b.x + b.w);
  const btm = Math.min(a.y + a.h, b.y + b.h);
  return r > x && btm > y ? { x, y, w: r - x, h: btm - y } : null;
}

export function contains(outer: TileRect, inner: TileRect): boolean {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w && inner.y + inner.h <= outer.y + outer.h;
}
