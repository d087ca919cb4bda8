// The 2D-canvas renderer, for when WebGL2 is missing or lost: the browser scales, and the tiles
// are layered over the frame in offscreen canvases of the frame's size.
import type { TileOp } from "../tiles";
import type { PicturePlacement } from "./placement";
import { fitsInside, tilesMatchFrame, type PictureRenderer, type TileSource } from "./renderer";

interface Layers {
  width: number;
  height: number;
  tiles: CanvasRenderingContext2D;
  composite: CanvasRenderingContext2D;
}

function layer(width: number, height: number, alpha: boolean): CanvasRenderingContext2D | null {
  const c = document.createElement("canvas");
  c.width = width;
  c.height = height;
  return c.getContext("2d", { alpha });
}

export function createCanvasRenderer(canvas: HTMLCanvasElement, source?: TileSource): PictureRenderer | null {
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = canvas.getContext("2d", { alpha: false });
  } catch {
    ctx = null;
  }
  if (!ctx) return null;
  const c = ctx;
  let layers: Layers | null = null;
  let wanted = source ? source.tiles.retained > 0 : false;
  let tileDrawn = false;
  let compositing = false;

  const applyOp = (op: TileOp) => {
    if (!source) return;
    if (op.kind === "reset") {
      tileDrawn = false;
      layers?.tiles.clearRect(0, 0, layers.width, layers.height);
    } else if (!layers) {
      if (op.kind === "update") wanted = true;
      return;
    } else {
      if (!fitsInside(op.rect, layers.width, layers.height)) return;
      if (op.kind === "update") {
        try {
          layers.tiles.drawImage(op.image as unknown as CanvasImageSource, op.rect.x, op.rect.y);
        } catch {
          return;
        }
        tileDrawn = true;
      } else layers.tiles.clearRect(op.rect.x, op.rect.y, op.rect.w, op.rect.h);
    }
    source.changed();
  };
  const unsubscribe = source ? source.tiles.on("op", applyOp) : () => {};

  const ensureLayers = (width: number, height: number) => {
    if (!source) return;
    if (!wanted && (!layers || (layers.width === width && layers.height === height))) return;
    wanted = false;
    layers = null;
    const tiles = layer(width, height, true);
    const composite = layer(width, height, false);
    if (!tiles || !composite) return;
    layers = { width, height, tiles, composite };
    source.tiles.replay(applyOp);
  };

  const draw = (video: HTMLVideoElement, p: PicturePlacement, _upload: boolean, composite: boolean): boolean => {
    if (video.readyState < 2 || !video.videoWidth) return false;
    const fw = video.videoWidth;
    const fh = video.videoHeight;
    try {
      ensureLayers(fw, fh);
      if (p.w < p.backingWidth || p.h < p.backingHeight) {
        c.fillStyle = "#000";
        c.fillRect(0, 0, p.backingWidth, p.backingHeight);
      }
      c.imageSmoothingEnabled = p.integer === 0;
      c.imageSmoothingQuality = "high";
      compositing = Boolean(composite && source && tileDrawn && layers && layers.width === fw && layers.height === fh && tilesMatchFrame(source.tiles, fw, fh));
      if (compositing && layers) {
        layers.composite.drawImage(video, 0, 0, fw, fh);
        layers.composite.drawImage(layers.tiles.canvas, 0, 0);
        c.drawImage(layers.composite.canvas, p.x, p.y, p.w, p.h);
      } else c.drawImage(video, p.x, p.y, p.w, p.h);
    } catch {
      compositing = false;
      return false;
    }
    return true;
  };

  return {
    kind: "2d",
    desynchronized: false,
    get compositing() {
      return compositing;
    },
    draw,
    finish: () => {},
    dispose: () => {
      unsubscribe();
      layers = null;
    },
  };
}
