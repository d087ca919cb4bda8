import type { CallSignalEvent, IncomingRequest, SessionEnded, SessionInfo } from "./types";

/** Every event the native side emits, with its payload as sent. */
export interface Events {
  "host://incoming": IncomingRequest;
  "host://auto-accepted": IncomingRequest;
  "host://incoming-expired": string;
  "host://session-started": SessionInfo;
  "host://session-connected": SessionInfo;
  "host://session-ended": SessionEnded;
  "host://signaling": boolean;
  "host://registered": string;
  "host://call-signal": CallSignalEvent;
  "deep-link://new-url": string[];
}

export type EventName = keyof Events;

export interface NativeEvent<E extends EventName> {
  event: E;
  payload: Events[E];
}
