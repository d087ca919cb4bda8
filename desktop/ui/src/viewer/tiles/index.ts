export { TileReceiver, decodeTileImage } from "./receiver";
export type { TileDecoder, TileFence, TileImage, TileOp, TileReceiverOptions } from "./receiver";
export { isAtOrAfter, parseTileRecord, pngHeaderSize, tileLimits } from "./records";
export type { TileRecord, TileRect } from "./records";
