import { Download, Languages } from "lucide-react";
import { languageMenuTooltip, languages, topBarLanguageLabels } from "../i18n/catalogue";
import { useI18n } from "../i18n/I18nProvider";
import { signalHostLabel } from "../settings/signalUrl";
import { updateButtonLabel } from "../settings/updates";
import { CaptionButtons, useDragRegion } from "./CaptionButtons";
import { useRoot } from "./RootContext";

export function TopBar({ onInstall }: { onInstall(): void }) {
  const { state, signalUrl } = useRoot();
  const { t, language, setLanguage } = useI18n();
  const drag = useDragRegion();
  const connected = state.hostStatus?.signaling_connected === true;
  const lan = state.signalingStatus?.running ? state.signalingStatus.lan_ws_url : "";
  const viewers = state.sessions.length;
  return (
    <header className="top-bar" {...drag}>
      <div className={`indicator ${connected ? "green" : "amber"}`} title={signalUrl}>
        <span className="dot" />
        <span>{signalHostLabel(signalUrl)}</span>
        {lan && <span className="lan">{lan}</span>}
      </div>
      {viewers > 0 && (
        <span className="session-badge">
          {viewers} {t("host.viewers")}
        </span>
      )}
      <span className="status-line" role="status">{state.statusMessage}</span>
      <div className="spacer" />
      {state.updateOffer && (
        <button type="button" className="update-button" title={state.updateOffer.body ?? ""}
          disabled={state.updateState === "installing"} onClick={onInstall}>
          <Download size={14} /> {updateButtonLabel(state.updateState, state.updateOffer.version, t)}
        </button>
      )}
      <label className="language-menu" title={languageMenuTooltip}>
        <Languages size={14} />
        <select aria-label={languageMenuTooltip} value={language} onChange={(e) => setLanguage(e.target.value)}>
          {languages.map((l) => (
            <option key={l.code} value={l.code}>{topBarLanguageLabels[l.code]}</option>
          ))}
        </select>
      </label>
      <CaptionButtons />
    </header>
  );
}
