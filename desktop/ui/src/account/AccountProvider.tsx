import { CircleUser } from "lucide-react";
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { Native } from "../native";
import { serviceBase } from "../settings/signalUrl";
import { AccountDialog } from "./AccountDialog";
import { AccountController, type AccountSnapshot } from "./controller";
import { badge } from "./form";
import { OlderCodesDialog } from "./OlderCodesDialog";
import { SecretStore } from "./secretStore";

export interface AccountContextValue {
  controller: AccountController;
  snapshot: AccountSnapshot;
  /** Opens the account dialog; `then` runs once a sign-in completes. */
  openDialog(then?: () => void): void;
}

const AccountContext = createContext<AccountContextValue | null>(null);

/** The account, once the secret store has been read; null before. */
export const useAccount = () => useContext(AccountContext);

export interface AccountProviderProps {
  native: Native;
  signalUrl: string;
  deviceId: string | null;
  setStatus(text: string): void;
  openUrl(url: string): void;
  /** Forgets the account refusals of the viewer's key exchange. */
  clearRefusals?(): void;
  children: ReactNode;
}

export function AccountProvider(props: AccountProviderProps) {
  const [secrets, setSecrets] = useState<SecretStore | null>(null);
  useEffect(() => {
    let ended = false;
    void SecretStore.open().then((s) => !ended && setSecrets(s));
    return () => {
      ended = true;
    };
  }, []);
  const live = useLive(props);
  const controller = useMemo(
    () =>
      secrets &&
      new AccountController({
        secrets,
        native: props.native,
        base: () => serviceBase(live.signalUrl),
        deviceId: () => live.deviceId,
        clearRefusals: () => live.clearRefusals?.(),
        setStatus: (text) => live.setStatus(text),
      }),
    [secrets, props.native, live],
  );
  useEffect(() => () => controller?.dispose(), [controller]);
  const base = serviceBase(props.signalUrl);
  useEffect(() => controller?.refresh(), [controller, base, props.deviceId]);
  return controller ? <WithController controller={controller} openUrl={props.openUrl}>{props.children}</WithController> : <>{props.children}</>;
}

/** One object whose fields follow the latest props, for callbacks made once. */
function useLive(props: AccountProviderProps) {
  const [live] = useState(() => ({ ...props }));
  Object.assign(live, props);
  return live;
}

function WithController(props: { controller: AccountController; openUrl(url: string): void; children: ReactNode }) {
  const { controller } = props;
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const [open, setOpen] = useState<{ then?: () => void } | null>(null);
  const value = useMemo<AccountContextValue>(
    () => ({ controller, snapshot, openDialog: (then) => setOpen({ then }) }),
    [controller, snapshot],
  );
  return (
    <AccountContext.Provider value={value}>
      {props.children}
      {open && <AccountDialog controller={controller} openUrl={props.openUrl} onClose={() => setOpen(null)} onSignedIn={open.then} />}
      <OlderCodesDialog controller={controller} accountDialogOpen={open !== null} />
    </AccountContext.Provider>
  );
}

/** The sidebar's account button. */
export function AccountButton() {
  const account = useAccount();
  const { t } = useI18n();
  const user = account?.snapshot.user;
  return (
    <button type="button" className="account-button" disabled={!account} onClick={() => account?.openDialog()}>
      {user?.isLoggedIn ? (
        <>
          <span className="account-badge">{badge(user.name, user.email)}</span> <span>{user.name}</span>
        </>
      ) : (
        <>
          <CircleUser size={16} /> <span>{t("nav.guest")}</span> <small>{t("account.sign_in")}</small>
        </>
      )}
    </button>
  );
}

/** The home screen's switch of account access on this computer, while signed in with a token. */
export function AccountAccessSwitch(props: { unattendedEnabled: boolean }) {
  const account = useAccount();
  const { t } = useI18n();
  if (!account) return null;
  const { snapshot, controller } = account;
  if (!snapshot.user.isLoggedIn || !snapshot.user.token) return null;
  const state = !snapshot.switchOn
    ? t("account.access_off")
    : !snapshot.verified
      ? t("account.access_pending")
      : props.unattendedEnabled
        ? t("account.access_on")
        : t("account.access_ask");
  return (
    <label className="account-access" title={`${t("account.access_toggle")}. ${t("account.access_hint")}`}>
      <input type="checkbox" role="switch" checked={snapshot.switchOn} onChange={(e) => controller.setSwitch(e.target.checked)} />
      <span>{t("account.access_toggle")}</span>
      <small>{state}</small>
    </label>
  );
}
