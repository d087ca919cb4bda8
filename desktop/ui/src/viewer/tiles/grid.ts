// The ownership grid: which retained tile each 8 x 8 cell of the picture comes from.
import { tileLimits, type TileRect } from "./records";

const cell = tileLimits.cell;

export class OwnershipGrid {
  width = 0;
  height = 0;
  cols = 0;
  rows = 0;
  covered = 0;
  private owner = new Uint32Array(0);

  make(width: number, height: number): void {
    this.width = Math.min(width, tileLimits.maxSide);
    this.height = Math.min(height, tileLimits.maxSide);
    this.cols = Math.ceil(this.width / cell);
    this.rows = Math.ceil(this.height / cell);
    this.owner = new Uint32Array(this.cols * this.rows);
    this.covered = 0;
  }

  get pixels(): number {
    return this.width * this.height;
  }

  /** While the frame size is unknown: grow to the rectangle's edges in steps of 64 pixels. */
  growTo(rect: TileRect): void {
    const step = tileLimits.growStep;
    const w = Math.min(tileLimits.maxSide, Math.max(this.width, Math.ceil((rect.x + rect.w) / step) * step));
    const h = Math.min(tileLimits.maxSide, Math.max(this.height, Math.ceil((rect.y + rect.h) / step) * step));
    if (w === this.width && h === this.height) return;
    const old = this.owner;
    const oldCols = this.cols;
    const oldRows = this.rows;
    this.make(w, h);
    for (let r = 0; r < oldRows; r++) {
      for (let c = 0; c < oldCols; c++) {
        const id = old[r * oldCols + c];
        if (id === 0) continue;
        this.owner[r * this.cols + c] = id;
        this.covered += this.area(c, r);
      }
    }
  }

  /** Columns and rows of the cells wholly inside the rectangle (end exclusive). */
  inside(rect: TileRect): [number, number, number, number] {
    const span = (p: number, len: number, limit: number, count: number) => {
      const from = Math.ceil(p / cell);
      const to = p + len >= limit ? count : Math.min(count, Math.floor((p + len) / cell));
      return [from, to] as const;
    };
    const [c0, c1] = span(rect.x, rect.w, this.width, this.cols);
    const [r0, r1] = span(rect.y, rect.h, this.height, this.rows);
    return [c0, c1, r0, r1];
  }

  area(c: number, r: number): number {
    return Math.min(cell, this.width - c * cell) * Math.min(cell, this.height - r * cell);
  }

  ownerAt(c: number, r: number): number {
    return this.owner[r * this.cols + c];
  }

  /** Gives the cells inside `rect` to `id`; calls `lost` for each former owner losing a cell. */
  assign(rect: TileRect, id: number, lost: (former: number) => void): number {
    const [c0, c1, r0, r1] = this.inside(rect);
    let gained = 0;
    for (let r = r0; r < r1; r++) {
      for (let c = c0; c < c1; c++) {
        const i = r * this.cols + c;
        const before = this.owner[i];
        if (before === id) continue;
        if (before === 0) this.covered += this.area(c, r);
        else lost(before);
        this.owner[i] = id;
        gained++;
      }
    }
    return gained;
  }

  /** Empties the cells inside `rect`; calls `lost` for each owner losing a cell. */
  free(rect: TileRect, lost: (former: number) => void): void {
    const [c0, c1, r0, r1] = this.inside(rect);
    for (let r = r0; r < r1; r++) {
      for (let c = c0; c < c1; c++) {
        const i = r * this.cols + c;
        const before = this.owner[i];
        if (before === 0) continue;
        this.owner[i] = 0;
        this.covered -= this.area(c, r);
        lost(before);
      }
    }
  }

  /** Per row, the runs of cells `id` owns, as pixel rectangles clipped to the grid. */
  runsOf(id: number): TileRect[] {
    const out: TileRect[] = [];
    for (let r = 0; r < this.rows; r++) {
      let c = 0;
      while (c < this.cols) {
        if (this.owner[r * this.cols + c] !== id) {
          c++;
          continue;
        }
        const start = c;
        while (c < this.cols && this.owner[r * this.cols + c] === id) c++;
        const x = start * cell;
        const y = r * cell;
        out.push({ x, y, w: Math.min(c * cell, this.width) - x, h: Math.min(cell, this.height - y) });
      }
    }
    return out;
  }
}
