export * from "./bridge";
export * from "./commands";
export * from "./events";
export * from "./types";
export { NativeContext, useNative } from "./context";
