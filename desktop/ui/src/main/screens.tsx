// Quick connect, the history of connections, and the file transfer screen without a session.
import { Eye, FolderUp, MonitorSmartphone, Zap } from "lucide-react";
import { useState, type FormEvent } from "react";
import { useAccount } from "../account/AccountProvider";
import { digitsOf } from "../addressbook/book";
import { useI18n } from "../i18n/I18nProvider";
import { useRoot } from "../root/RootContext";
import { formatIdEntry, osName, recentConnections, type ConnectMode } from "./connect";
import { useMain } from "./MainProvider";

export const codeFieldMax = 16;

const modes: Array<{ mode: ConnectMode; label: "quickconnect.mode_control" | "quickconnect.mode_view" | "quickconnect.mode_file"; tag: "quickconnect.mode_control_tag" | "quickconnect.mode_view_tag" | "quickconnect.mode_file_tag"; icon: typeof Zap }> = [
  { mode: "control", label: "quickconnect.mode_control", tag: "quickconnect.mode_control_tag", icon: MonitorSmartphone },
  { mode: "view", label: "quickconnect.mode_view", tag: "quickconnect.mode_view_tag", icon: Eye },
  { mode: "file", label: "quickconnect.mode_file", tag: "quickconnect.mode_file_tag", icon: FolderUp },
];

export function QuickConnectScreen() {
  const { t } = useI18n();
  const main = useMain();
  const account = useAccount();
  const [tab, setTab] = useState<"id" | "book">("id");
  const [target, setTarget] = useState("");
  const [code, setCode] = useState("");
  const [mode, setMode] = useState<ConnectMode>("control");
  const [error, setError] = useState("");
  const recent = recentConnections(account?.snapshot.book ?? []);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (target.replace(/\s/g, "") === "") return setError("Please enter a valid remote address or ID");
    setError("");
    main.connect(target, code, "", mode);
  };
  const switchTab = (next: "id" | "book") => {
    setTab(next);
    setTarget("");
  };
  return (
    <section className="screen quick-connect">
      <h1>Quick Connect</h1>
      <p>{t("quickconnect.choose_permission")}</p>
      <form onSubmit={submit} className="card">
        <div className="row" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "id"} onClick={() => switchTab("id")}>Remote ID</button>
          <button type="button" role="tab" aria-selected={tab === "book"} onClick={() => switchTab("book")}>Address Book</button>
        </div>
        {tab === "id" ? (
          <label>{t("home.device_id_label")}
            <input value={target} placeholder="492 819 023" inputMode="numeric" onChange={(e) => setTarget(formatIdEntry(e.target.value))} />
          </label>
        ) : (
          <input value={target} placeholder={t("nav.search")} aria-label={t("nav.search")} onChange={(e) => setTarget(e.target.value)} />
        )}
        <input type="password" autoComplete="off" maxLength={codeFieldMax} value={code} aria-label="Security PIN"
          placeholder="Security PIN / Unattended Password (Optional)" onChange={(e) => setCode(e.target.value)} />
        <fieldset>
          <legend>{t("quickconnect.session_type")}</legend>
          {modes.map((m) => {
            const Icon = m.icon;
            return (
              <label key={m.mode} className={mode === m.mode ? "active" : ""}>
                <input type="radio" name="mode" checked={mode === m.mode} onChange={() => setMode(m.mode)} />
                <Icon size={14} /> {t(m.label)} <small>{t(m.tag)}</small>
              </label>
            );
          })}
        </fieldset>
        {error && <p className="error" role="alert">{error}</p>}
        <button type="submit" className="primary"><Zap size={14} /> {t("addressbook.connect")}</button>
      </form>
      {recent.length > 0 && (
        <div className="card">
          <h2>Connections</h2>
          {recent.map((e) => (
            <button key={e.id} type="button" onClick={() => main.connect(e.deviceId, e.pin ?? "", e.name, mode)}>
              {e.name} <small>{e.deviceId}</small>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

const osSymbol = (os: string) => (os === "windows" ? "⊞" : os === "mac" ? "⌘" : os === "linux" ? "🐧" : "🖥");

export function HistoryScreen() {
  const main = useMain();
  const account = useAccount();
  const list = account?.snapshot.history ?? [];
  return (
    <section className="screen history">
      <header className="row">
        <div>
          <h1>Recent Sessions</h1>
          <p>Log of recent peer-to-peer remote connections and transfer statistics</p>
        </div>
        <span className="spacer" />
        {list.length > 0 && <button type="button" onClick={() => account?.controller.updateHistory(() => [])}>Clear History</button>}
      </header>
      {list.length === 0 ? (
        <div className="empty">
          <h3>No session history</h3>
          <p>Your completed remote desktop sessions will appear here with their date and duration.</p>
        </div>
      ) : (
        <table>
          <thead>
            <tr><th>Device</th><th>Remote ID</th><th>Date &amp; Time</th><th>Duration</th><th>Action</th></tr>
          </thead>
          <tbody>
            {list.map((h) => (
              <tr key={h.id}>
                <td><span title={osName(h.os)} aria-hidden>{osSymbol(h.os)}</span> {h.name}</td>
                <td>{formatIdEntry(h.deviceId) || h.deviceId}</td>
                <td>{h.date}</td>
                <td>{h.duration}</td>
                <td><button type="button" onClick={() => main.connect(digitsOf(h.deviceId), "", h.name, "control")}>Reconnect</button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

export function FilesEntryScreen() {
  const { dispatch } = useRoot();
  const { t } = useI18n();
  return (
    <section className="screen files-entry">
      <div className="empty">
        <FolderUp size={32} />
        <h3>No Active Remote Session</h3>
        <p>Files are sent during a session. Connect to a device first, then open Files from the session bar.</p>
        <button type="button" className="primary" onClick={() => dispatch({ type: "navigate", tab: "quickconnect" })}>{t("home.connect_remote")}</button>
      </div>
    </section>
  );
}
