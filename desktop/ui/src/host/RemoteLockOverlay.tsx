import { Lock } from "lucide-react";
import { useAccount } from "../account/AccountProvider";
import { useI18n } from "../i18n/I18nProvider";
import { useNative } from "../native";
import { CaptionButtons, useDragRegion } from "../root/CaptionButtons";
import { useRoot } from "../root/RootContext";
import { endDesktopSessions, lockedNames } from "./sessions";

export function RemoteLockOverlay() {
  const root = useRoot();
  const native = useNative();
  const { t } = useI18n();
  const drag = useDragRegion();
  const account = useAccount();
  const accountAccessOn = !!account && account.snapshot.switchOn && account.snapshot.user.isLoggedIn && !!account.snapshot.user.token;
  const endAndShut = async () => {
    await endDesktopSessions(native, root.state.sessions);
    if (root.unattended.enabled) await root.saveUnattendedConfig({ ...root.unattended, enabled: false });
    if (accountAccessOn) account.controller.setSwitch(false);
  };
  return (
    <div className="remote-lock" {...drag}>
      <div className="lock-captions"><CaptionButtons /></div>
      <div className="card">
        <Lock size={28} />
        <h2>{t("lock.title")}</h2>
        <p>{t("lock.body")}</p>
        <p>
          {t("lock.connected")} {lockedNames(root.state.sessions)}
        </p>
        <button type="button" className="danger" onClick={() => void endDesktopSessions(native, root.state.sessions)}>
          {t("lock.end")}
        </button>
        {(root.unattended.enabled || accountAccessOn) && (
          <button type="button" onClick={() => void endAndShut()}>{t("lock.end_and_shut")}</button>
        )}
      </div>
    </div>
  );
}

export function DecisionNoticeBanner({ visible }: { visible: boolean }) {
  const { t } = useI18n();
  return visible ? <div className="decision-notice" role="alert">{t("lock.decision")}</div> : null;
}
