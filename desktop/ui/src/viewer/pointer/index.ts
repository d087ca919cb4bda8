export { PointerTracker, dotShape, fallbackShape, shapeEntry } from "./tracker";
export type { CursorShapeEntry, PointerState } from "./tracker";
export { cursorCssValue, cursorKeywords, dotPng } from "./cursor";
export type { CursorImage, SupportTest } from "./cursor";
export { HiddenPointerNotice, cursorOverPicture, showsHostPointer, trackpadPointer } from "./show";
export type { PointerControl } from "./show";
