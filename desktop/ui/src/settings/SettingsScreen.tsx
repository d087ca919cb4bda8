import { Eye, EyeOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { appVersion } from "../config";
import { languages, settingsLanguageLabels } from "../i18n/catalogue";
import { useI18n } from "../i18n/I18nProvider";
import { errorText, useNative } from "../native";
import { useRoot } from "../root/RootContext";
import { serviceBase, signalHostLabel, webSite, webSiteLabel } from "./signalUrl";
import { checkUnattendedForm, passwordStrength, type FormError } from "./unattended";
import { ManualCheck, manualCheckLabel, setSilentUpdates, silentUpdatesEnabled, type ManualState } from "./updates";

type SettingsTab = "general" | "security" | "network";

export function SettingsScreen() {
  const { state } = useRoot();
  const { t } = useI18n();
  const asked: SettingsTab = state.initialSubTab === "security" || state.initialSubTab === "network" ? state.initialSubTab : "general";
  const [tab, setTab] = useState<SettingsTab>(asked);
  useEffect(() => setTab(asked), [asked]);
  return (
    <section className="screen settings">
      <header>
        <h1>{t("settings.title")}</h1>
        <p>{t("settings.subtitle")}</p>
      </header>
      <div className="settings-body">
        <div className="settings-tabs" role="tablist">
          {(["general", "security", "network"] as const).map((name) => (
            <button key={name} type="button" role="tab" aria-selected={tab === name} onClick={() => setTab(name)}>
              {t(`settings.tab_${name}`)}
            </button>
          ))}
        </div>
        {tab === "general" && <General />}
        {tab === "security" && <Security />}
        {tab === "network" && <NetworkTab />}
      </div>
    </section>
  );
}

function General() {
  const native = useNative();
  const { signalUrl, openUrl } = useRoot();
  const { t, language, setLanguage } = useI18n();
  const [autostart, setAutostart] = useState(false);
  const [autostartError, setAutostartError] = useState("");
  const [silent, setSilent] = useState(silentUpdatesEnabled);
  const [check, setCheck] = useState<ManualState>("idle");
  const manual = useRef<ManualCheck | null>(null);
  useEffect(() => {
    native.autostart.isEnabled().then((on) => setAutostart(on === true), (e) => console.error("autostart query failed:", e));
  }, [native]);
  useEffect(() => {
    const base = serviceBase(signalUrl) ?? webSite(signalUrl).replace(/\/$/, "");
    const m = new ManualCheck(`${base}/downloads/version.json`, setCheck);
    manual.current = m;
    return () => m.dispose();
  }, [signalUrl]);
  const site = webSite(signalUrl);
  const toggleAutostart = (on: boolean) => {
    setAutostart(on);
    setAutostartError("");
    (on ? native.autostart.enable() : native.autostart.disable()).catch((e) => {
      setAutostart(!on);
      setAutostartError(errorText(e));
    });
  };
  return (
    <div className="settings-pane">
      <h2>{t("settings.general_prefs")}</h2>
      <p>{t("settings.general_desc")}</p>
      <div className="row">
        <div>
          <strong>{t("settings.start_at_login")}</strong>
          <small>{t("settings.start_at_login_desc")}</small>
          {autostartError && <small className="error">{autostartError}</small>}
        </div>
        <input type="checkbox" aria-label={t("settings.start_at_login")} checked={autostart} onChange={(e) => toggleAutostart(e.target.checked)} />
      </div>
      <div className="row">
        <div>
          <strong>{t("settings.silent_updates")}</strong>
          <small>{t("settings.silent_updates_desc")}</small>
          <small>{t("settings.current_version")}: v{appVersion}</small>
        </div>
        <input type="checkbox" aria-label={t("settings.silent_updates")} checked={silent}
          onChange={(e) => { setSilent(e.target.checked); setSilentUpdates(e.target.checked); }} />
        <button type="button" className={check === "failed" ? "danger" : ""} disabled={check === "checking"}
          onClick={() => void manual.current?.run()}>
          {manualCheckLabel(check, t)}
        </button>
      </div>
      <div className="row">
        <div>
          <strong>{t("settings.website")}</strong>
          <small>{t("settings.website_desc")}</small>
        </div>
        <button type="button" onClick={() => openUrl(site)}>{webSiteLabel(site)}</button>
      </div>
      <div className="row">
        <div>
          <strong>{t("settings.support_log")}</strong>
          <small>{t("settings.support_log_desc")}</small>
        </div>
        <button type="button" onClick={() => native.invoke("open_log_folder").catch((e) => console.error("open_log_folder failed:", e))}>
          {t("settings.support_log_open")}
        </button>
      </div>
      <div className="row">
        <div>
          <strong>{t("settings.language")}</strong>
          <small>{t("settings.language_desc")}</small>
        </div>
        <select aria-label={t("settings.language")} value={language} onChange={(e) => setLanguage(e.target.value)}>
          {languages.map((l) => <option key={l.code} value={l.code}>{settingsLanguageLabels[l.code]}</option>)}
        </select>
      </div>
    </div>
  );
}

function Security() {
  const root = useRoot();
  const { t } = useI18n();
  const [enabled, setEnabled] = useState(root.unattended.enabled);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [shown, setShown] = useState(false);
  const [error, setError] = useState<FormError | string | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    setEnabled(root.unattended.enabled);
    setPassword("");
    setConfirm("");
  }, [root.unattended]);
  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => setSaved(false), 2000);
    return () => clearTimeout(timer);
  }, [saved]);
  const save = async (on: boolean, pw: string) => {
    const result = await root.saveUnattendedConfig({ ...root.unattended, enabled: on, password: on ? pw : "" });
    if (result.ok) setSaved(true);
    else if (!result.refused) setError(result.error);
  };
  const toggle = (on: boolean) => {
    setError(null);
    if (on) setEnabled(true);
    else {
      setEnabled(false);
      void save(false, "");
    }
  };
  const submit = () => {
    const problem = checkUnattendedForm(enabled, password, confirm);
    setError(problem);
    if (!problem) void save(enabled, password);
  };
  const strength = passwordStrength(password);
  const errorLine = error === null ? "" : error.startsWith("settings.") ? t(error as FormError) : error;
  return (
    <div className="settings-pane">
      <h2>{t("settings.security_title")}</h2>
      <p>{t("settings.security_desc")}</p>
      <div className="card unattended">
        <div className="row">
          <div>
            <strong>{t("settings.unattended_title")}</strong>
            <span className={`chip ${enabled ? "online" : "offline"}`}>
              {enabled ? t("settings.unattended_enabled") : t("settings.unattended_disabled")}
            </span>
            <small>{t("settings.unattended_desc")}</small>
          </div>
          <input type="checkbox" aria-label={t("settings.unattended_title")} checked={enabled} onChange={(e) => toggle(e.target.checked)} />
        </div>
        {enabled && (
          <div className="form">
            <h3>{t("settings.master_password")}</h3>
            <label>
              {t("settings.master_password")}
              <input type={shown ? "text" : "password"} value={password} autoComplete="new-password"
                placeholder={t("settings.master_password_placeholder")} onChange={(e) => setPassword(e.target.value)} />
            </label>
            <label>
              {t("settings.confirm_password")}
              <input type={shown ? "text" : "password"} value={confirm} autoComplete="new-password"
                placeholder={t("settings.confirm_password_placeholder")} onChange={(e) => setConfirm(e.target.value)} />
            </label>
            <button type="button" className="icon" aria-label="show" onClick={() => setShown((v) => !v)}>
              {shown ? <EyeOff size={14} /> : <Eye size={14} />}
            </button>
            <div className="strength">
              <small>{t("settings.password_strength")}: {strength.label}</small>
              <div className="bar"><span style={{ width: `${strength.fraction * 100}%` }} /></div>
            </div>
          </div>
        )}
        {errorLine && <p className="error" role="alert">{errorLine}</p>}
        <footer>
          <small>{saved ? t("settings.saved") : "Değişiklikleri uygulamak için kaydedin"}</small>
          <button type="button" className="primary" onClick={submit}>{t("settings.unattended_save")}</button>
        </footer>
      </div>
    </div>
  );
}

function NetworkTab() {
  const { state, signalUrl } = useRoot();
  const { t } = useI18n();
  const connected = state.hostStatus?.signaling_connected === true;
  return (
    <div className="settings-pane">
      <h2>{t("settings.network_title")}</h2>
      <p>{t("settings.network_desc")}</p>
      <div className="row">
        <div>
          <strong>{t("settings.central_signaler")}</strong>
          <small>{signalHostLabel(signalUrl)}</small>
        </div>
        <span className={`chip ${connected ? "online" : "offline"}`}>
          {connected ? t("settings.connected") : t("settings.not_connected")}
        </span>
      </div>
    </div>
  );
}
