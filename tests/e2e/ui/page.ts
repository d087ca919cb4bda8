// The picture renderers in a real browser, without a host: frames are canvases standing in for
// the video element, tiles come through the real receiver and createImageBitmap.
import { placePicture, type PicturePlacement } from "../../../desktop/ui/src/viewer/render/placement";
import { createCanvasRenderer } from "../../../desktop/ui/src/viewer/render/canvas2d";
import { createWebGLRenderer } from "../../../desktop/ui/src/viewer/render/webgl";
import { TileReceiver } from "../../../desktop/ui/src/viewer/tiles";

type Frame = HTMLVideoElement;
type RGB = [number, number, number];

/** A canvas of seeded random opaque pixels, posing as a playing video. */
function frame(w: number, h: number, seed = 1, smooth = false): { video: Frame; px: Uint8ClampedArray } {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  const ctx = c.getContext("2d")!;
  const img = ctx.createImageData(w, h);
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 16) & 255;
  for (let i = 0; i < w * h; i++) {
    const x = i % w;
    const y = Math.floor(i / w);
    img.data.set(smooth ? [(x * 255) / w, (y * 255) / h, ((x + y) * 127) / (w + h) + (rnd() & 31), 255] : [rnd(), rnd(), rnd(), 255], i * 4);
  }
  ctx.putImageData(img, 0, 0);
  const data = ctx.getImageData(0, 0, w, h).data;
  Object.defineProperties(c, {
    readyState: { value: 4 }, videoWidth: { value: w }, videoHeight: { value: h }, paused: { value: false },
  });
  return { video: c as unknown as Frame, px: data };
}

function canvasFor(p: PicturePlacement): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = p.backingWidth;
  c.height = p.backingHeight;
  document.body.append(c);
  return c;
}

/** The WebGL2 buffer's pixels, top row first. */
function readGl(c: HTMLCanvasElement): Uint8Array {
  const gl = c.getContext("webgl2")!;
  const out = new Uint8Array(c.width * c.height * 4);
  gl.readPixels(0, 0, c.width, c.height, gl.RGBA, gl.UNSIGNED_BYTE, out);
  const flipped = new Uint8Array(out.length);
  const row = c.width * 4;
  for (let y = 0; y < c.height; y++) flipped.set(out.subarray((c.height - 1 - y) * row, (c.height - y) * row), y * row);
  return flipped;
}

const at = (px: ArrayLike<number>, w: number, x: number, y: number): RGB => {
  const i = (y * w + x) * 4;
  return [px[i], px[i + 1], px[i + 2]];
};

// CPU reference of the scaler's formulas.
const cr = (f: number) => [-0.5 * f ** 3 + f * f - 0.5 * f, 1.5 * f ** 3 - 2.5 * f * f + 1, -1.5 * f ** 3 + 2 * f * f + 0.5 * f, 0.5 * f ** 3 - 0.5 * f * f];
const kernel = (x: number) => {
  x = Math.abs(x);
  return x < 1 ? 1.5 * x ** 3 - 2.5 * x * x + 1 : x < 2 ? -0.5 * x ** 3 + 2.5 * x * x - 4 * x + 2 : 0;
};
function mip(px: ArrayLike<number>, w: number, h: number): { px: Float64Array; w: number; h: number } {
  const nw = Math.max(1, w >> 1);
  const nh = Math.max(1, h >> 1);
  const out = new Float64Array(nw * nh * 4);
  for (let y = 0; y < nh; y++)
    for (let x = 0; x < nw; x++)
      for (let c = 0; c < 4; c++) {
        let s = 0;
        for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) s += px[((2 * y + dy) * w + 2 * x + dx) * 4 + c];
        out[(y * nw + x) * 4 + c] = Math.round(s / 4);
      }
  return { px: out, w: nw, h: nh };
}
function reference(src: ArrayLike<number>, W: number, H: number, p: PicturePlacement, mode: 0 | 2, lod: number): Float64Array {
  const out = new Float64Array(p.w * p.h * 3);
  let level = { px: src as ArrayLike<number>, w: W, h: H };
  for (let i = 0; i < lod; i++) level = mip(level.px, level.w, level.h);
  const tx = (x: number, y: number, c: number) => {
    const cx = Math.min(level.w - 1, Math.max(0, x));
    const cy = Math.min(level.h - 1, Math.max(0, y));
    return level.px[(cy * level.w + cx) * 4 + c];
  };
  for (let oy = 0; oy < p.h; oy++)
    for (let ox = 0; ox < p.w; ox++) {
      const pos = [((ox + 0.5) * W) / p.w, ((oy + 0.5) * H) / p.h];
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        if (mode === 0) {
          const t = pos.map((v) => v - 0.5);
          const b = t.map(Math.floor);
          const wx = cr(t[0] - b[0]);
          const wy = cr(t[1] - b[1]);
          for (let j = 0; j < 4; j++) for (let i = 0; i < 4; i++) sum += wx[i] * wy[j] * tx(b[0] + i - 1, b[1] + j - 1, c);
        } else {
          const L = 2 ** lod;
          const q = pos.map((v) => v / L);
          const st = [Math.max(W / p.w / L, 1), Math.max(H / p.h / L, 1)];
          const lo = q.map((v, k) => Math.floor(v - 2 * st[k] - 0.5));
          const n = st.map((v) => Math.min(Math.ceil(4 * v) + 1, 10));
          let sx = 0;
          let sy = 0;
          const wx = Array.from({ length: n[0] }, (_, i) => kernel((lo[0] + i + 0.5 - q[0]) / st[0]));
          wx.forEach((v) => (sx += v));
          for (let j = 0; j < n[1]; j++) {
            const wy = kernel((lo[1] + j + 0.5 - q[1]) / st[1]);
            sy += wy;
            for (let i = 0; i < n[0]; i++) sum += wx[i] * wy * tx(lo[0] + i, lo[1] + j, c);
          }
          sum /= sx * sy;
        }
        out[(oy * p.w + ox) * 3 + c] = Math.min(255, Math.max(0, sum));
      }
    }
  return out;
}

function maxDiff(got: Uint8Array, bw: number, p: PicturePlacement, want: Float64Array): number {
  let worst = 0;
  for (let y = 0; y < p.h; y++)
    for (let x = 0; x < p.w; x++) {
      const g = at(got, bw, p.x + x, p.y + y);
      for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(g[c] - want[(y * p.w + x) * 3 + c]));
    }
  return worst;
}

const manual = (W: number, H: number, w: number, h: number): PicturePlacement => ({
  left: 0, top: 0, width: w, height: h, originX: 0, originY: 0, sourceWidth: W, sourceHeight: H,
  backingWidth: w, backingHeight: h, x: 0, y: 0, w, h, scale: w / W, integer: 0,
});

async function pngOf(px: RGB, w: number, h: number): Promise<Uint8Array> {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  const ctx = c.getContext("2d")!;
  ctx.fillStyle = `rgb(${px.join(",")})`;
  ctx.fillRect(0, 0, w, h);
  const blob = await new Promise<Blob>((r) => c.toBlob((b) => r(b!), "image/png"));
  return new Uint8Array(await blob.arrayBuffer());
}

function record(kind: number, epoch: number, rect: number[], words: number[], u16?: [number, number], tail?: Uint8Array): ArrayBuffer {
  const out = new Uint8Array(13 + (u16 ? 4 : 0) + words.length * 4 + (tail?.length ?? 0));
  const v = new DataView(out.buffer);
  v.setUint8(0, kind);
  v.setUint32(1, epoch);
  rect.forEach((n, i) => v.setUint16(5 + i * 2, n));
  let o = 13;
  v.setUint32(o, words[0]);
  o += 4;
  if (u16) {
    v.setUint16(o, u16[0]);
    v.setUint16(o + 2, u16[1]);
    o += 4;
  }
  for (const w of words.slice(1)) {
    v.setUint32(o, w >>> 0);
    o += 4;
  }
  if (tail) out.set(tail, o);
  return out.buffer;
}

const settle = async (tiles: TileReceiver) => {
  for (let i = 0; i < 50 && tiles.pending > 0; i++) await new Promise((r) => setTimeout(r, 10));
};

const results: Record<string, unknown> = {};

async function main() {
  // Mode 1: each source pixel as an n x n block.
  {
    const { video, px } = frame(16, 9, 3);
    const p = placePicture({ left: 0, top: 0, width: 48, height: 27 }, { width: 16, height: 9 }, 1, false, 0)!;
    const c = canvasFor(p);
    const r = createWebGLRenderer(c, () => {})!;
    const drew = r.draw(video, p, true, false);
    const got = readGl(c);
    let bad = 0;
    for (let y = 0; y < p.h; y++)
      for (let x = 0; x < p.w; x++) {
        const g = at(got, c.width, p.x + x, p.y + y);
        const s = at(px, 16, Math.floor(x / p.integer), Math.floor(y / p.integer));
        if (g.some((v, i) => v !== s[i])) bad++;
      }
    results.mode1 = { drew, integer: p.integer, bad, desync: r.desynchronized };
    r.dispose();
  }
  // Mode 0 one to one (not a multiple): texel centres unchanged.
  {
    const { video, px } = frame(40, 30, 5);
    const p = manual(40, 30, 40, 30);
    const c = canvasFor(p);
    const r = createWebGLRenderer(c, () => {})!;
    r.draw(video, p, true, false);
    const got = readGl(c);
    let worst = 0;
    for (let y = 0; y < 30; y++) for (let x = 0; x < 40; x++) at(got, 40, x, y).forEach((v, i) => (worst = Math.max(worst, Math.abs(v - at(px, 40, x, y)[i]))));
    results.mode0 = { worst };
    r.dispose();
  }
  // Enlargement, reduction at level 0 and at level 2 against the CPU reference.
  for (const [name, W, H, w, h, mode, lod] of [
    ["enlarge", 24, 16, 61, 41, 0, 0], ["reduce0", 64, 48, 50, 37, 2, 0], ["reduce2", 64, 64, 16, 16, 2, 2],
  ] as const) {
    const { video, px } = frame(W, H, 7, true);
    const p = manual(W, H, w, h);
    const c = canvasFor(p);
    const r = createWebGLRenderer(c, () => {})!;
    r.draw(video, p, true, false);
    results[name] = { worst: maxDiff(readGl(c), w, p, reference(px, W, H, p, mode, lod)) };
    r.dispose();
  }
  // Tiles composite with their exact pixels only while the loop says they cover the frame; a
  // tile that arrived before the first frame shows after the replay.
  {
    const tiles = new TileReceiver();
    const { video } = frame(32, 32, 9);
    tiles.receive(record(3, 1, [0, 0, 32, 32], [1, 0]));
    tiles.receive(record(1, 1, [8, 8, 16, 16], [1, 1], [0, 1], await pngOf([10, 200, 30], 16, 16)));
    tiles.receive(record(4, 1, [0, 0, 0, 0], [2, 1, 100, 200]));
    await settle(tiles);
    const p = manual(32, 32, 32, 32);
    for (const kind of ["webgl", "2d"] as const) {
      const c = canvasFor(p);
      let changes = 0;
      const source = { tiles, changed: () => void changes++ };
      const r = kind === "webgl" ? createWebGLRenderer(c, () => {}, source)! : createCanvasRenderer(c, source)!;
      const read = () => (kind === "webgl" ? readGl(c) : new Uint8Array(c.getContext("2d")!.getImageData(0, 0, 32, 32).data));
      r.draw(video, p, true, tiles.covers(150));
      const on = { compositing: r.compositing, centre: at(read(), 32, 16, 16), outside: at(read(), 32, 2, 2) };
      r.draw(video, p, false, tiles.covers(300));
      const off = { compositing: r.compositing, centre: at(read(), 32, 16, 16) };
      results[`tiles-${kind}`] = { on, off, retained: tiles.retained, changes };
      r.dispose();
    }
    // At a whole multiple WebGL2 picks the composite texel by texel in its one pass.
    const p2 = { ...manual(32, 32, 64, 64), integer: 2 };
    const c2 = canvasFor(p2);
    const r2 = createWebGLRenderer(c2, () => {}, { tiles, changed: () => {} })!;
    r2.draw(video, p2, true, tiles.covers(150));
    const got = readGl(c2);
    results["tiles-multiple"] = { compositing: r2.compositing, block: [at(got, 64, 32, 32), at(got, 64, 33, 33)], outside: at(got, 64, 4, 4) };
    r2.dispose();
  }
  // A lost context: the loss callback once, no drawing after, and 2D on a new canvas.
  {
    const { video } = frame(8, 8, 11);
    const p = manual(8, 8, 8, 8);
    const c = canvasFor(p);
    let lost = 0;
    const r = createWebGLRenderer(c, () => void lost++)!;
    r.draw(video, p, true, false);
    c.getContext("webgl2")!.getExtension("WEBGL_lose_context")!.loseContext();
    await new Promise((res) => setTimeout(res, 50));
    const after = r.draw(video, p, true, false);
    const fresh = canvasFor(p);
    const r2 = createCanvasRenderer(fresh);
    results.lost = { lost, after, fallback: r2?.kind ?? null, drew2d: r2?.draw(video, p, true, false) ?? false };
  }
  // Crafted records: nothing applied, nothing thrown.
  {
    const tiles = new TileReceiver();
    tiles.receive(record(3, 1, [0, 0, 64, 64], [1, 0]));
    const huge = await pngOf([1, 2, 3], 4, 4);
    new DataView(huge.buffer).setUint32(16, 60000);
    new DataView(huge.buffer).setUint32(20, 60000);
    const crafted = [
      new ArrayBuffer(5), record(9, 1, [0, 0, 1, 1], [1, 1]),
      record(1, 1, [0, 0, 4, 4], [2, 1], [0, 1], await pngOf([1, 2, 3], 5, 5)),
      record(1, 1, [0, 0, 4, 4], [3, 1], [0, 1], huge),
      record(1, 1, [0, 0, 4, 4], [4, 1], [0, 1], new Uint8Array([0x89, 0x50, 1, 2, 3])),
    ];
    for (const b of crafted) tiles.receive(b);
    await new Promise((r) => setTimeout(r, 100));
    results.crafted = { retained: tiles.retained, applied: tiles.updatesApplied, dropped: tiles.updatesDropped };
  }
}

// Without WebGL2 the WebGL2 renderer is not made and the 2D one still composites exact tiles.
async function withoutWebGL2() {
  const tiles = new TileReceiver();
  const { video } = frame(32, 32, 9);
  tiles.receive(record(3, 1, [0, 0, 32, 32], [1, 0]));
  tiles.receive(record(1, 1, [8, 8, 16, 16], [1, 1], [0, 1], await pngOf([10, 200, 30], 16, 16)));
  tiles.receive(record(4, 1, [0, 0, 0, 0], [2, 1, 100, 200]));
  await settle(tiles);
  const p = manual(32, 32, 32, 32);
  const source = { tiles, changed: () => {} };
  const webgl = createWebGLRenderer(canvasFor(p), () => {}, source);
  const c = canvasFor(p);
  const r = createCanvasRenderer(c, source)!;
  const drew = r.draw(video, p, true, tiles.covers(150));
  results.noWebgl = { webgl: webgl === null, drew, compositing: r.compositing, centre: at(c.getContext("2d")!.getImageData(0, 0, 32, 32).data, 32, 16, 16) };
}

(window as unknown as { done: Promise<unknown> }).done = (location.hash === "#no-webgl2" ? withoutWebGL2() : main()).then(
  () => results,
  (e) => ({ error: String(e?.stack ?? e) }),
);
