// Input capture: what the user does over the remote picture, as InputEvents.
import type { InputEvent } from "../messages";
import { attachDirectInput } from "./direct";

export interface InputCaptureOptions {
  send: (event: InputEvent) => void;
  /** Asked at every event: whether input may be sent now. */
  enabled: () => boolean;
  onHover?: (inside: boolean) => void;
  ignoreTouch?: boolean;
}

/** Installs capture on an element and gives the function that removes it. */
export type InputCaptureInstaller = (element: HTMLElement, options: InputCaptureOptions) => () => void;

export const installInputCapture: InputCaptureInstaller = (element, options) =>
  attachDirectInput(element as HTMLVideoElement, options);

export { attachDirectInput } from "./direct";
export type { DirectInputOptions } from "./direct";
export { MoveCoalescer, buttonName, toPicture, wheelFactor } from "./coords";
export { attachTrackpadInput, trackpad } from "./trackpad";
export type { PinchPhase, TrackpadInputOptions } from "./trackpad";
export { attachKeyboardField, macKeys, maxPasteChars, readClipboardText, specialKeyLists, typeClipboard, windowsKeys } from "./keys";
export type { SpecialKey } from "./keys";
export { PinchZoom, edgeMargin, unzoomed, zoomTransform } from "./zoom";
export type { ZoomState } from "./zoom";
