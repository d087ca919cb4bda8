import { Check, Copy, LifeBuoy, Monitor, RefreshCw } from "lucide-react";
import { AccountAccessSwitch } from "../account/AccountProvider";
import { useI18n } from "../i18n/I18nProvider";
import { useNative } from "../native";
import { barSession } from "../host/sessions";
import { useCopied } from "./Sidebar";
import { useRoot } from "./RootContext";
import { HomeDevices } from "../main/HomeDevices";

export function HomeScreen() {
  const { state, dispatch, rotatePin, setStatus, unattended } = useRoot();
  const native = useNative();
  const { t } = useI18n();
  const [copied, copy] = useCopied();
  const hosting = state.hostStatus?.running === true;
  const registered = hosting && state.hostStatus?.signaling_connected === true;
  const chip = registered ? t("home.online") : hosting ? t("home.connecting") : t("home.offline");
  const active = barSession(state.sessions);
  return (
    <section className="screen home">
      <div className="card this-computer">
        <header>
          <Monitor size={18} />
          <h2>{t("home.this_computer")}</h2>
          <span className="hostname">{state.identity?.hostname ?? ""}</span>
          <span className={`chip ${registered ? "online" : hosting ? "connecting" : "offline"}`}>
            {chip}
            {registered && <span className="wide-only"> {t("home.ready_for_connection")}</span>}
          </span>
        </header>
        {active && (
          <div className="active-line">
            <span>
              {t("home.active_session")}: {active.caller_name || active.viewer_id}
            </span>
            <button type="button" onClick={() =>
              native.invoke("end_viewer_session", { viewerId: active.viewer_id })
                .catch((e) => setStatus(`Could not end session: ${String(e)}`))}>
              {t("home.cancel_session")}
            </button>
          </div>
        )}
        <div className="credentials">
          <div>
            <small>{t("home.device_id_label")}</small>
            <span className="big" data-testid="home-id">{state.identity?.device_id ?? "··· ··· ···"}</span>
            <button type="button" disabled={!state.identity}
              onClick={() => state.identity && copy(state.identity.device_id.replace(/\D/g, ""))}>
              {copied ? <Check size={14} /> : <Copy size={14} />} {copied ? t("home.copied") : t("home.copy")}
            </button>
          </div>
          <div>
            <small>{t("home.pin")}</small>
            <span className="big" data-testid="home-pin">{state.identity?.pin ?? "······"}</span>
            <button type="button" title="Yeni PIN Oluştur" disabled={!state.identity} onClick={() => void rotatePin()}>
              <RefreshCw size={14} /> Yenile
            </button>
          </div>
        </div>
        <button type="button" className="link" onClick={() => dispatch({ type: "helpToken", token: "" })}>
          <LifeBuoy size={14} /> {t("helpjoin.received")}
        </button>
      </div>
      <HomeDevices />
      <footer className="row home-footer">
        <AccountAccessSwitch unattendedEnabled={unattended.enabled} />
        <button type="button" title="Gözetimsiz Erişim Ayarları (Ayarlar > Güvenlik)"
          onClick={() => dispatch({ type: "navigate", tab: "settings", subTab: "security" })}>
          Gözetimsiz Erişim: {unattended.enabled ? "Etkin" : "Devre Dışı"}
        </button>
      </footer>
    </section>
  );
}
