// Account access on this computer: whether the native side gets this account's secret for it,
// resumes the secret it holds, stops account access, or waits for the sign-in to be confirmed.
import { errorText, type Native } from "../native";
import { accountAccessSecret, type AccountKeys } from "./keys";
import { readText, storageKeys, writeText } from "../storage";

export type AccessDecision = "clear" | "derive" | "resume" | "wait";

export interface AccessInputs {
  signedInWithToken: boolean;
  switchOn: boolean;
  verified: boolean;
  keys: AccountKeys | null;
}

export function decideAccountAccess(i: AccessInputs): AccessDecision {
  if (!i.signedInWithToken || !i.switchOn) return "clear";
  if (!i.verified) return "wait";
  return i.keys ? "derive" : "resume";
}

/** The stored switch: only the text "off" turns account access off. */
export const accountAccessSwitchOn = (stored: string | null = readText(storageKeys.accountAccess)) => stored !== "off";

export function writeAccountAccessSwitch(on: boolean): void {
  writeText(storageKeys.accountAccess, on ? "on" : "off");
}

const logFailure = (failure: unknown) => console.error("account access:", errorText(failure));

/**
 * Carries each decision to the native side. A derivation that finishes after a newer decision
 * was asked for is dropped, so a stale secret is never sent.
 */
export class AccountAccessRunner {
  private round = 0;

  constructor(private readonly native: Pick<Native, "invoke">) {}

  async apply(deviceId: string | null, inputs: AccessInputs): Promise<AccessDecision | null> {
    const round = ++this.round;
    if (!deviceId) return null;
    const decision = decideAccountAccess(inputs);
    switch (decision) {
      case "clear":
        await this.native.invoke("set_account_access", { secret: null }).catch(logFailure);
        break;
      case "resume":
        await this.native.invoke("resume_account_access", {}).catch(logFailure);
        break;
      case "derive": {
        let secret: string;
        try {
          secret = await accountAccessSecret(inputs.keys!, deviceId);
        } catch (failure) {
          logFailure(failure);
          return decision;
        }
        if (round !== this.round) return null;
        await this.native.invoke("set_account_access", { secret }).catch(logFailure);
        break;
      }
      case "wait":
        break;
    }
    return decision;
  }

  /** Signing out from the panel or by deletion ends account access at once. */
  async clear(): Promise<void> {
    this.round++;
    await this.native.invoke("set_account_access", { secret: null }).catch(logFailure);
  }
}
