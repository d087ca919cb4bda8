import { createContext, useContext } from "react";
import { nativeFromWindow, type Native } from "./bridge";

// The page's own adapter by default; tests hand the root a scripted one.
export const NativeContext = createContext<Native>(nativeFromWindow());

export function useNative(): Native {
  return useContext(NativeContext);
}
