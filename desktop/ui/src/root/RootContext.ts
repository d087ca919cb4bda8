import { createContext, useContext } from "react";
import type { ServiceClient } from "../service/client";
import type { SaveResult, UnattendedConfig } from "../settings/unattended";
import type { RootAction, RootState } from "./state";

/** What the root hands its screens. */
export interface RootHelpers {
  state: RootState;
  dispatch(action: RootAction): void;
  signalUrl: string;
  service: ServiceClient;
  unattended: UnattendedConfig;
  refreshHostStatus(): Promise<void>;
  startHosting(): Promise<void>;
  setStatus(text: string): void;
  showNotice(): void;
  confirmLocalAction(): Promise<boolean>;
  saveUnattendedConfig(next: UnattendedConfig): Promise<SaveResult>;
  logUiEvent(source: string, failed: boolean, message: string): void;
  windowStateNote(): Promise<string | undefined>;
  rotatePin(): Promise<void>;
  openUrl(url: string): void;
}

export const RootContext = createContext<RootHelpers | null>(null);

export function useRoot(): RootHelpers {
  const value = useContext(RootContext);
  if (!value) throw new Error("useRoot outside ApplicationRoot");
  return value;
}
