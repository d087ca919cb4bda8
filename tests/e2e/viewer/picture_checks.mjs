// What the viewer should show of the pattern window's screen, pixel for pixel: the analytic
// picture and a CPU Catmull-Rom of it for a freely scaled placement.

/** The pattern window's picture at (x, y), the marker white or black. */
export function patternPixel(width, height, markerWhite) {
  const size = Math.floor(height / 8);
  const mx = Math.floor(width / 2) - Math.floor(size / 2);
  const my = Math.floor(height / 2) - Math.floor(size / 2);
  return (x, y) => {
    if (x >= mx && x < mx + size && y >= my && y < my + size) return markerWhite ? [255, 255, 255] : [0, 0, 0];
    const right = x >= width / 2;
    const bottom = y >= height / 2;
    if (!bottom) return right ? [0, 255, 0] : [255, 0, 0];
    return right ? [255, 255, 255] : [0, 0, 255];
  };
}

function catmullRom(f) {
  const f2 = f * f;
  const f3 = f2 * f;
  return [-0.5 * f3 + f2 - 0.5 * f, 1.5 * f3 - 2.5 * f2 + 1, -1.5 * f3 + 2 * f2 + 0.5 * f, 0.5 * f3 - 0.5 * f2];
}

/**
 * The enlarged picture at device pixel (dx, dy) of the canvas, for the picture rectangle
 * `pic` {x, y, w, h} of a source of `sw`×`sh` pixels given by `source(x, y)`: texel centres, the
 * edge clamped, as a GPU writes it to 8 bits.
 */
export function bicubicAt(source, sw, sh, pic, dx, dy) {
  const px = ((dx + 0.5 - pic.x) * sw) / pic.w - 0.5;
  const py = ((dy + 0.5 - pic.y) * sh) / pic.h - 0.5;
  const bx = Math.floor(px);
  const by = Math.floor(py);
  const wx = catmullRom(px - bx);
  const wy = catmullRom(py - by);
  const sum = [0, 0, 0];
  for (let j = 0; j < 4; j++) {
    const y = Math.min(sh - 1, Math.max(0, by + j - 1));
    for (let i = 0; i < 4; i++) {
      const x = Math.min(sw - 1, Math.max(0, bx + i - 1));
      const c = source(x, y);
      for (let k = 0; k < 3; k++) sum[k] += wx[i] * wy[j] * c[k];
    }
  }
  return sum.map((v) => Math.round(Math.min(255, Math.max(0, v))));
}

/**
 * Device pixels of a page shot that differ by more than `tolerance` from the bicubic reference,
 * over the source rectangles `areas` ({x0, y0, x1, y1} in source pixels), skipping `skip` (device
 * rectangles that other page elements cover). At most 12 are returned, with the count.
 */
export function bicubicMismatches(shot, placement, areas, { tolerance = 1, skip = [] } = {}) {
  const { source, sw, sh, pic, canvasLeft, canvasTop } = placement;
  const wrong = [];
  let count = 0;
  let compared = 0;
  const scaleX = pic.w / sw;
  const scaleY = pic.h / sh;
  for (const a of areas) {
    const y0 = Math.floor(a.y0 * scaleY + pic.y), y1 = Math.ceil(a.y1 * scaleY + pic.y);
    const x0 = Math.floor(a.x0 * scaleX + pic.x), x1 = Math.ceil(a.x1 * scaleX + pic.x);
    for (let dy = y0; dy < y1; dy++) {
      for (let dx = x0; dx < x1; dx++) {
        const X = canvasLeft + dx, Y = canvasTop + dy;
        if (X < 0 || Y < 0 || X >= shot.width || Y >= shot.height) continue;
        if (skip.some((r) => X >= r.left && X < r.left + r.width && Y >= r.top && Y < r.top + r.height)) continue;
        const want = bicubicAt(source, sw, sh, pic, dx, dy);
        const got = shot.at(X, Y);
        compared++;
        if (want.some((v, k) => Math.abs(v - got[k]) > tolerance)) {
          count++;
          if (wrong.length < 12) wrong.push({ X, Y, want, got });
        }
      }
    }
  }
  return { count, compared, wrong };
}
