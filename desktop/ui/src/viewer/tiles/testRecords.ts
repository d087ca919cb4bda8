// Tile records as the host writes them, for tests, and a decoder that reads the size a PNG's
// header names instead of decoding.
import type { TileDecoder, TileImage } from "./receiver";
import { pngHeaderSize, type TileRect } from "./records";

type R = Partial<TileRect>;
const full = (r: R = {}): TileRect => ({ x: r.x ?? 0, y: r.y ?? 0, w: r.w ?? 0, h: r.h ?? 0 });

function bytes(kind: number, epoch: number, rect: R, words: number[], u16At17?: [number, number], tail?: Uint8Array): ArrayBuffer {
  const r = full(rect);
  const size = 13 + (u16At17 ? 4 : 0) + words.length * 4 + (tail?.byteLength ?? 0);
  const out = new Uint8Array(size);
  const v = new DataView(out.buffer);
  v.setUint8(0, kind);
  v.setUint32(1, epoch);
  v.setUint16(5, r.x);
  v.setUint16(7, r.y);
  v.setUint16(9, r.w);
  v.setUint16(11, r.h);
  let at = 13;
  v.setUint32(at, words[0] >>> 0);
  at += 4;
  if (u16At17) {
    v.setUint16(at, u16At17[0]);
    v.setUint16(at + 2, u16At17[1]);
    at += 4;
  }
  for (const w of words.slice(1)) {
    v.setUint32(at, w >>> 0);
    at += 4;
  }
  if (tail) out.set(tail, at);
  return out.buffer;
}

/** Bytes that start like a PNG of the given size (enough for the header check and the fake decoder). */
export function fakePng(width: number, height: number, extra = 8): Uint8Array {
  const out = new Uint8Array(33 + extra);
  out.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  const v = new DataView(out.buffer);
  v.setUint32(16, width);
  v.setUint32(20, height);
  return out;
}

export const rec = {
  update: (epoch: number, rect: R, seq: number, after: number, piece: Uint8Array, part = 0, parts = 1) =>
    bytes(1, epoch, rect, [seq, after], [part, parts], piece),
  invalidate: (epoch: number, rect: R, cseq: number, upto: number) => bytes(2, epoch, rect, [cseq, upto]),
  reset: (epoch: number, width: number, height: number, cseq: number, upto = 0) =>
    bytes(3, epoch, { w: width, h: height }, [cseq, upto]),
  fence: (epoch: number, cseq: number, upto: number, from: number, rtp: number) =>
    bytes(4, epoch, {}, [cseq, upto, from, rtp]),
  refresh: (epoch: number, seq: number) => bytes(5, epoch, {}, [seq]),
  refreshEnd: (epoch: number, seq: number) => bytes(6, epoch, {}, [seq]),
};

export interface FakeImage extends TileImage {
  closed: boolean;
}

/** Resolves with an image of the size the header names (or `override`), and records each call. */
export function headerDecoder(override?: { width: number; height: number }): TileDecoder & { calls: number; images: FakeImage[] } {
  const images: FakeImage[] = [];
  const decode = Object.assign(
    async (png: Uint8Array) => {
      decode.calls++;
      const size = override ?? pngHeaderSize(png);
      if (!size) throw new Error("not a PNG");
      const image: FakeImage = { ...size, closed: false, close: () => void (image.closed = true) };
      images.push(image);
      return image;
    },
    { calls: 0, images },
  );
  return decode;
}
