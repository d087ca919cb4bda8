import { X } from "lucide-react";
import { useState, useSyncExternalStore, type FormEvent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import type { TextKey } from "../i18n/keys";
import { ServiceError } from "../service/client";
import type { AccountController } from "./controller";
import { badge, failureShown, resend, submitForm, type FormFields, type FormMode, type Shown } from "./form";

const titles: Record<FormMode, TextKey> = {
  login: "account.sign_in",
  register: "account.create",
  confirm: "account.confirm_title",
  forgot: "account.forgot_title",
  reset: "account.forgot_title",
};
const submits: Record<FormMode, TextKey> = {
  login: "account.sign_in",
  register: "account.create",
  confirm: "account.confirm_button",
  forgot: "account.send_code",
  reset: "account.set_password",
};

const empty: FormFields = { name: "", email: "", password: "", passwordAgain: "", code: "" };

export interface AccountDialogProps {
  controller: AccountController;
  onClose(): void;
  /** Opens a web page in the system browser. */
  openUrl(url: string): void;
  /** The action that asked for the sign-in, run once it completes. */
  onSignedIn?(): void;
}

export function AccountDialog(props: AccountDialogProps) {
  const { t } = useI18n();
  const snapshot = useSyncExternalStore(props.controller.subscribe, props.controller.getSnapshot);
  const [mode, setMode] = useState<FormMode>("login");
  const [fields, setFields] = useState<FormFields>(empty);
  const [error, setError] = useState<Shown | null>(null);
  const [note, setNote] = useState<Shown | null>(null);
  const [busy, setBusy] = useState(false);
  const show = (s: Shown | null) => (s === null ? null : "key" in s ? t(s.key) : s.text);
  const field = (k: keyof FormFields) => ({
    value: fields[k],
    onChange: (e: { target: { value: string } }) =>
      setFields((f) => ({ ...f, [k]: k === "code" ? e.target.value.replace(/\D/g, "") : e.target.value })),
  });

  const close = () => {
    setError(null);
    setFields((f) => ({ ...f, password: "", passwordAgain: "" }));
    props.onClose();
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    const client = props.controller.client();
    const outcome = await submitForm(mode, fields, client);
    setBusy(false);
    if (outcome.clear) {
      const cleared = Object.fromEntries(outcome.clear.map((k) => [k, ""]));
      setFields((f) => ({ ...f, ...cleared }));
    }
    if (outcome.error) setError(outcome.error);
    if (outcome.mode) setMode(outcome.mode);
    setNote(outcome.note ?? (outcome.signIn ? null : note));
    if (outcome.signIn) {
      await props.controller.completeSignIn(outcome.signIn.user, outcome.signIn.keys);
      props.onClose();
      props.onSignedIn?.();
    }
  };

  const switchTab = (next: FormMode) => {
    setMode(next);
    setError(null);
  };

  const header = (title: string) => (
    <header>
      <h2>{title}</h2>
      <button type="button" className="icon" aria-label={t("common.close")} onClick={close}><X size={16} /></button>
    </header>
  );

  const user = snapshot.user;
  return (
    <div className="modal-layer" onClick={(e) => e.target === e.currentTarget && close()}>
      <div className="card account-dialog" role="dialog" aria-label={t("account.title")}>
        {user.isLoggedIn ? (
          <>
            {header(t("account.title"))}
            <AccountPanel {...props} />
          </>
        ) : (
          <form noValidate onSubmit={(e) => void submit(e)}>
            {header(t(titles[mode]))}
            {(mode === "login" || mode === "register") && (
              <div className="tabs" role="tablist">
                <button type="button" role="tab" aria-selected={mode === "login"} onClick={() => switchTab("login")}>{t("account.sign_in")}</button>
                <button type="button" role="tab" aria-selected={mode === "register"} onClick={() => switchTab("register")}>{t("account.create")}</button>
              </div>
            )}
            {mode === "register" && <label>{t("account.name")}<input autoComplete="name" {...field("name")} /></label>}
            <label>{t("account.email")}<input type="email" autoComplete="email" {...field("email")} /></label>
            {(mode === "confirm" || mode === "reset") && (
              <label>{t("account.code")}<input inputMode="numeric" autoComplete="one-time-code" {...field("code")} /></label>
            )}
            {mode !== "forgot" && (
              <label>
                {t(mode === "reset" ? "account.new_password" : "account.password")}
                <input type="password" autoComplete={mode === "login" || mode === "confirm" ? "current-password" : "new-password"} {...field("password")} />
              </label>
            )}
            {(mode === "register" || mode === "reset") && (
              <label>{t("account.password_again")}<input type="password" autoComplete="new-password" {...field("passwordAgain")} /></label>
            )}
            {mode === "reset" && <p className="warning">{t("account.reset_warning")}</p>}
            {note && <p className="note" role="status">{show(note)}</p>}
            {error && <p className="error" role="alert">{show(error)}</p>}
            <button type="submit" className="primary" disabled={busy}>{busy ? t("common.wait") : t(submits[mode])}</button>
            {(mode === "login" || mode === "register") && <p className="hint">{t("account.sync_note")}</p>}
            {mode === "login" && <button type="button" className="link" onClick={() => switchTab("forgot")}>{t("account.forgot")}</button>}
            {mode === "confirm" && (
              <button type="button" className="link" onClick={() => void resend(fields.email, props.controller.client()).then((o) => {
                setError(o.error ?? null);
                setNote(o.note ?? null);
              })}>{t("account.confirm_resend")}</button>
            )}
            {(mode === "forgot" || mode === "reset" || mode === "confirm") && (
              <button type="button" className="link" onClick={() => switchTab("login")}>{t("account.back_to_sign_in")}</button>
            )}
          </form>
        )}
      </div>
    </div>
  );
}

function AccountPanel(props: AccountDialogProps) {
  const { t, tOr } = useI18n();
  const c = props.controller;
  const { user, book } = useSyncExternalStore(c.subscribe, c.getSnapshot);
  const [form, setForm] = useState<"none" | "change" | "delete">("none");
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [error, setError] = useState<Shown | null>(null);
  const [note, setNote] = useState<Shown | null>(null);
  const [busy, setBusy] = useState(false);
  const show = (s: Shown | null) => (s === null ? null : "key" in s ? t(s.key) : s.text);
  const clear = () => {
    setCurrent("");
    setNext("");
    setAgain("");
    setError(null);
  };

  const change = async (e: FormEvent) => {
    e.preventDefault();
    if (next.length < 8) return setError({ key: "account.err_password_short" });
    if (next !== again) return setError({ key: "account.err_password_match" });
    const token = user.token;
    if (!token) return;
    setBusy(true);
    try {
      const keys = await c.client().changePassword(token, user.email, current, next);
      await c.passwordChanged(keys);
      clear();
      setForm("none");
      setNote({ key: "account.password_changed" });
    } catch (failure) {
      setError(failure instanceof ServiceError && failure.status === 401 ? { key: "account.err_credentials" } : failureShown(failure));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (e: FormEvent) => {
    e.preventDefault();
    if (!current) return setError({ key: "account.err_password" });
    const token = user.token;
    if (!token) return;
    setBusy(true);
    try {
      await c.client().deleteAccount(token, user.email, current);
      clear();
      c.signOut("deletion");
      props.onClose();
    } catch (failure) {
      if (failure instanceof ServiceError && failure.code === "ADMIN") setError({ key: "account.delete_admin" });
      else if (failure instanceof ServiceError && failure.status === 401) setError({ key: "account.err_password_wrong" });
      else setError(failureShown(failure));
    } finally {
      setBusy(false);
    }
  };

  const signOut = async () => {
    const token = user.token;
    if (token) await c.client().logout(token).catch(() => {});
    c.signOut("panel");
    props.onClose();
  };

  const base = c.client().base();
  return (
    <div className="account-panel">
      <div className="account-badge" aria-hidden>{badge(user.name, user.email)}</div>
      <div><strong>{user.name}</strong><br /><small>{user.email}</small></div>
      <p>{t("account.synced_devices")}: {book.length}</p>
      {note && <p className="note" role="status">{show(note)}</p>}
      {form === "change" && (
        <form onSubmit={(e) => void change(e)}>
          <label>{t("account.current_password")}<input type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} /></label>
          <label>{t("account.new_password")}<input type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} /></label>
          <label>{t("account.password_again")}<input type="password" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} /></label>
          {error && <p className="error" role="alert">{show(error)}</p>}
          <button type="button" onClick={() => { clear(); setForm("none"); }}>{t("common.cancel")}</button>
          <button type="submit" className="primary" disabled={busy}>{busy ? t("common.wait") : t("account.change_password")}</button>
        </form>
      )}
      {form === "delete" && (
        <form onSubmit={(e) => void remove(e)}>
          <p className="warning">{t("account.delete_warning")}</p>
          <label>{t("account.password")}<input type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} /></label>
          {error && <p className="error" role="alert">{show(error)}</p>}
          <button type="button" onClick={() => { clear(); setForm("none"); }}>{t("common.cancel")}</button>
          <button type="submit" className="danger" disabled={busy}>{busy ? t("common.wait") : t("account.delete_confirm")}</button>
        </form>
      )}
      {form === "none" && (
        <>
          <button type="button" onClick={() => { clear(); setNote(null); setForm("change"); }}>{t("account.change_password")}</button>
          <button type="button" className="danger" onClick={() => { clear(); setNote(null); setForm("delete"); }}>{t("account.delete")}</button>
          {user.admin && base && (
            <button type="button" className="link" onClick={() => props.openUrl(`${base}/app/admin`)}>{tOr("admin.open", "Admin panel")}</button>
          )}
          <button type="button" onClick={() => void signOut()}>{t("account.sign_out")}</button>
          <button type="button" className="primary" onClick={props.onClose}>{t("common.done")}</button>
        </>
      )}
    </div>
  );
}
