// The seam between a session and the input capture that turns DOM events into InputEvents.
import type { InputEvent } from "./messages";

export interface InputCaptureOptions {
  send: (event: InputEvent) => void;
  enabled: boolean;
  onHover?: (inside: boolean) => void;
  ignoreTouch?: boolean;
}

/** Installs capture on an element and gives the function that removes it. */
export type InputCaptureInstaller = (element: HTMLElement, options: InputCaptureOptions) => () => void;

// Until the capture itself lands, attaching installs nothing, so detaching has nothing to undo.
export const installInputCapture: InputCaptureInstaller = () => () => {};
