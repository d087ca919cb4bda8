// The tunnel screen as the main window shows it: the signaling URL of the root, and the address
// book, token and account access secrets of the signed-in account.
import { accountAccessSecret } from "../account/keys";
import { useAccount } from "../account/AccountProvider";
import type { AccountController } from "../account/controller";
import { useRoot } from "../root/RootContext";
import { isRefused } from "../viewer/refusals";
import { TunnelScreen } from "./TunnelScreen";

/** The account access secret for a computer, offered only when it takes this account and it was not refused. */
export async function accountSecretFor(controller: AccountController | null | undefined, digits: string): Promise<string | null> {
  const keys = controller?.accountKeys();
  const token = controller?.sessionToken();
  if (!controller || !keys || !token) return null;
  const details = await controller.client().presenceDetails([digits], token);
  if (!details.accountAccess.includes(digits)) return null;
  const secret = await accountAccessSecret(keys, digits);
  return isRefused(digits, secret) ? null : secret;
}

export function MainTunnels() {
  const { signalUrl } = useRoot();
  const account = useAccount();
  const controller = account?.controller ?? null;
  return (
    <TunnelScreen
      signalUrl={signalUrl}
      book={account?.snapshot.book ?? []}
      hasAccountKeys={account?.snapshot.hasKeys ?? false}
      accountSecret={(digits) => accountSecretFor(controller, digits)}
      accountToken={() => controller?.sessionToken() ?? null}
    />
  );
}
