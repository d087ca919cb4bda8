import { useEffect, useRef, useState, useSyncExternalStore, type FormEvent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { TextKey } from "../i18n/keys";
import type { AccountController } from "./controller";

/** Shown while older codes wait, someone is signed in and the account dialog is closed. */
export function OlderCodesDialog(props: { controller: AccountController; accountDialogOpen: boolean }) {
  const { t } = useI18n();
  const c = props.controller;
  const { olderCodes, user } = useSyncExternalStore(c.subscribe, c.getSnapshot);
  const visible = olderCodes > 0 && user.isLoggedIn && !props.accountDialogOpen;
  const [password, setPassword] = useState("");
  const [error, setError] = useState<TextKey | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!visible) return;
    const timer = setTimeout(() => field.current?.focus(), 50);
    return () => clearTimeout(timer);
  }, [visible]);
  if (!visible) return null;

  const open = async (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy) return;
    setBusy(true);
    setError(null);
    const result = await c.openOlderCodes(password);
    setBusy(false);
    if (result === "ok") setPassword("");
    else setError(result === "wrong" ? "account.older_codes_wrong" : "account.older_codes_failed");
  };
  const later = () => {
    setPassword("");
    c.dismissOlderCodes();
  };

  return (
    <div className="modal-layer" onClick={(e) => e.target === e.currentTarget && later()}>
      <form className="card older-codes" role="dialog" aria-label={t("account.older_codes_title")} onSubmit={(e) => void open(e)}>
        <h2>{t("account.older_codes_title")}</h2>
        <p>{t("account.older_codes_text").replace("{n}", String(olderCodes))}</p>
        <input type="email" autoComplete="username" value={user.email} readOnly hidden />
        <input ref={field} type="password" autoComplete="current-password" aria-label={t("account.password")}
          value={password} onChange={(e) => setPassword(e.target.value)} />
        <p className="hint">{t("account.older_codes_hint")}</p>
        {error && <p className="error" role="alert">{t(error)}</p>}
        <button type="button" onClick={later}>{t("account.older_codes_later")}</button>
        <button type="submit" className="primary" disabled={!password || busy}>{busy ? t("common.wait") : t("account.older_codes_open")}</button>
      </form>
    </div>
  );
}
