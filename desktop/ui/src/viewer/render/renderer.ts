// What the picture loop draws through: the WebGL2 scaler or the 2D-canvas fallback.
import type { TileOp, TileReceiver } from "../tiles";
import type { PicturePlacement, RendererKind } from "./placement";

export interface TileSource {
  tiles: TileReceiver;
  /** Tiles changed: a redraw without a new frame is due. */
  changed(): void;
}

export interface PictureRenderer {
  readonly kind: RendererKind;
  readonly desynchronized: boolean;
  readonly compositing: boolean;
  draw(video: HTMLVideoElement, placement: PicturePlacement, upload: boolean, composite: boolean): boolean;
  finish(): void;
  dispose(): void;
}

export type TileOpRect = Extract<TileOp, { rect: unknown }>["rect"];

export function fitsInside(rect: TileOpRect, width: number, height: number): boolean {
  return rect.x + rect.w <= width && rect.y + rect.h <= height;
}

/** Whether lossless tiles may be composited over a frame of this size. */
export function tilesMatchFrame(tiles: TileReceiver, width: number, height: number): boolean {
  return tiles.width === 0 || (tiles.width === width && tiles.height === height);
}

/**
 * The WebGL2 scaler's mode (1 whole multiple, 2 bicubic reduction, 0 bicubic enlargement or one
 * to one) and the mip level a reduction reads.
 */
export function drawingMode(placement: Pick<PicturePlacement, "integer" | "w" | "h">, width: number, height: number): { mode: 0 | 1 | 2; lod: number } {
  if (placement.integer > 0) return { mode: 1, lod: 0 };
  if (placement.w >= width) return { mode: 0, lod: 0 };
  const factor = Math.min(width / placement.w, height / placement.h);
  const lod = factor >= 2 ? Math.min(Math.floor(Math.log2(factor)), Math.floor(Math.log2(Math.min(width, height)))) : 0;
  return { mode: 2, lod };
}
