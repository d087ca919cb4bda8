// The main window's tunnel screen: a form for a new tunnel and the list of running ones.
import { useCallback, useEffect, useRef, useState } from "react";
import { Check, Plus, RefreshCw, X } from "lucide-react";
import type { AddressBookEntry } from "../addressbook/book";
import { useI18n } from "../i18n/I18nProvider";
import { useNative, type TunnelInfo } from "../native";
import { digitsOnly } from "../viewer/constants";
import {
  addedRow,
  formatBytes,
  initialRows,
  presetRow,
  presets,
  startTunnel,
  tunnelPollMs,
  type CredentialKind,
  type ForwardRow,
  type StartDeps,
} from "./tunnelForm";

export interface TunnelScreenProps {
  signalUrl: string;
  book?: readonly AddressBookEntry[];
  accountSecret: StartDeps["accountSecret"];
  accountToken: StartDeps["accountToken"];
  hasAccountKeys?: boolean;
}

interface TunnelRecord {
  session_id: string;
  target_device_id: string;
  target_name: string;
  state: string;
  forwards: ForwardRow[];
  active_connections: number;
  bytes_sent: number;
  bytes_received: number;
  last_error?: string | null;
}

const asRecords = (list: TunnelInfo[]): TunnelRecord[] => (Array.isArray(list) ? (list as unknown as TunnelRecord[]) : []);

export function TunnelScreen(props: TunnelScreenProps) {
  const native = useNative();
  const { t } = useI18n();
  const [targetId, setTargetId] = useState("");
  const [targetName, setTargetName] = useState("");
  const [credential, setCredential] = useState("");
  const [kind, setKind] = useState<CredentialKind>(null);
  const [fromSaved, setFromSaved] = useState(false);
  const [rows, setRows] = useState<ForwardRow[]>(initialRows);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [tunnels, setTunnels] = useState<TunnelRecord[]>([]);
  const [copied, setCopied] = useState<string | null>(null);
  const credentialRef = useRef<HTMLInputElement>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const refresh = useCallback(() => {
    native.invoke("tunnel_list").then(
      (list) => setTunnels(asRecords(list)),
      () => undefined, // the last list stays
    );
  }, [native]);

  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, tunnelPollMs);
    return () => {
      clearInterval(timer);
      clearTimeout(copyTimer.current);
    };
  }, [refresh]);

  const pick = (entry: AddressBookEntry) => {
    setTargetId(digitsOnly(entry.deviceId));
    setTargetName(entry.name);
    const saved = entry.unattendedPassword ? { code: entry.unattendedPassword, kind: "unattended" as const } : entry.pin ? { code: entry.pin, kind: "pin" as const } : null;
    setCredential(saved?.code ?? "");
    setKind(saved?.kind ?? null);
    setFromSaved(saved !== null);
  };

  const updateRow = (id: string, change: Partial<ForwardRow>) => setRows((list) => list.map((r) => (r.id === id ? { ...r, ...change } : r)));

  const start = async () => {
    setError(null);
    setHint(null);
    setBusy(true);
    try {
      const outcome = await startTunnel(
        { targetId, targetName, credential, kind, fromSaved, rows },
        { native, signalUrl: props.signalUrl, accountSecret: props.accountSecret, accountToken: props.accountToken },
      );
      if (outcome.ok) {
        refresh();
        return;
      }
      if (outcome.textKey === "auth.other_account") {
        setError(t("auth.other_account"));
        setHint(t("auth.enter_its_code"));
      } else if (outcome.textKey === "auth.wrong_code") {
        setError(t("auth.wrong_code"));
        setHint(t("auth.wrong_code_hint"));
      } else setError(outcome.error);
      if (outcome.focusCredential) credentialRef.current?.focus();
    } finally {
      setBusy(false);
    }
  };

  const close = (id: string) => {
    native.invoke("tunnel_disconnect", { sessionId: id }).then(refresh, refresh);
  };

  const copy = (port: number) => {
    const text = `127.0.0.1:${port}`;
    void navigator.clipboard?.writeText(text).catch(() => undefined);
    setCopied(text);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(null), 1_500);
  };

  const connected = tunnels.filter((x) => x.state === "connected").length;
  return (
    <section className="tunnel-screen">
      <header>
        <h1>{t("tunnels.title")}</h1>
        <p>Reach services on the remote machine's network (RDP, SSH, printers, databases) through a local port over the encrypted P2P link</p>
        <span className="badge">
          {connected} {t("tunnels.active")}
        </span>
        <button type="button" onClick={refresh}>
          <RefreshCw size={14} /> {t("tunnels.refresh")}
        </button>
      </header>
      <details className="card">
        <summary>{t("tunnels.explain_title")}</summary>
        <p>{t("tunnels.explain_text")}</p>
        <p>{t("tunnels.explain_example")}</p>
      </details>
      <form
        className="card"
        aria-label={t("tunnels.new")}
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <h2>{t("tunnels.new")}</h2>
        <h3>{t("tunnels.step_device")}</h3>
        <div className="chips">
          {(props.book ?? []).slice(0, 8).map((entry) => (
            <button type="button" key={entry.id} onClick={() => pick(entry)}>
              {entry.name}
            </button>
          ))}
        </div>
        <label>
          Device ID
          <input
            value={targetId}
            placeholder="000 000 000"
            onChange={(e) => {
              setTargetId(e.target.value);
              setTargetName("");
            }}
          />
        </label>
        <label>
          {t("tunnels.password")}
          <input
            ref={credentialRef}
            type="password"
            value={credential}
            placeholder={props.hasAccountKeys ? t("tunnels.password_optional") : undefined}
            onChange={(e) => {
              setCredential(e.target.value);
              setKind(null);
              setFromSaved(false);
            }}
          />
        </label>
        <h3>{t("tunnels.step_forwards")}</h3>
        <div className="chips">
          <span>{t("tunnels.quick_add")}</span>
          {presets.map((p) => (
            <button type="button" key={p.label} onClick={() => setRows((list) => [...list, presetRow(p, Date.now())])}>
              {p.label} {p.remote}
            </button>
          ))}
        </div>
        <table className="forwards">
          <thead>
            <tr>
              <th>{t("tunnels.col_local")}</th>
              <th>{t("tunnels.col_remote")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.id}>
                <td>
                  127.0.0.1:
                  <input
                    aria-label="local port"
                    type="number"
                    value={r.local_port || ""}
                    onChange={(e) => updateRow(r.id, { local_port: Number(e.target.value) || 0 })}
                  />
                </td>
                <td>
                  <input aria-label="remote host" value={r.remote_host} placeholder="127.0.0.1" onChange={(e) => updateRow(r.id, { remote_host: e.target.value })} />:
                  <input
                    aria-label="remote port"
                    type="number"
                    value={r.remote_port || ""}
                    onChange={(e) => updateRow(r.id, { remote_port: Number(e.target.value) || 0 })}
                  />
                </td>
                <td>
                  <button type="button" onClick={() => setRows((list) => list.filter((x) => x.id !== r.id))}>
                    {t("tunnels.remove")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <button type="button" onClick={() => setRows((list) => [...list, addedRow(list, Date.now())])}>
          <Plus size={14} /> {t("tunnels.add_forward")}
        </button>
        {error !== null && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        {hint !== null && <p className="hint">{hint}</p>}
        <button type="submit" disabled={busy}>
          {busy ? t("tunnels.connecting") : "Start tunnel"}
        </button>
        <p className="note">{t("tunnels.security_note")}</p>
      </form>
      <section className="card" aria-label={t("tunnels.active_title")}>
        <h2>
          {t("tunnels.active_title")} <span>{tunnels.length}</span>
        </h2>
        <p>{t("tunnels.active_desc")}</p>
        {tunnels.length === 0 ? (
          <p className="notice">{t("tunnels.empty")}</p>
        ) : (
          <ul className="tunnels">
            {tunnels.map((x) => (
              <li key={x.session_id} data-state={x.state}>
                <span className={`dot ${x.state === "connected" ? "green" : x.state === "connecting" ? "amber" : "red"}`} />
                <span className="name">{x.target_name}</span>
                <span>{x.target_device_id}</span>
                <span className="state">{x.state}</span>
                <span>↑ {formatBytes(x.bytes_sent)}</span>
                <span>↓ {formatBytes(x.bytes_received)}</span>
                <span>{`${x.active_connections} conn`}</span>
                <button type="button" onClick={() => close(x.session_id)}>
                  <X size={12} /> Close
                </button>
                {x.last_error && <span className="error">{x.last_error}</span>}
                {(x.forwards ?? []).map((f) => (
                  <button type="button" className="chip" key={f.id} title="Copy local address" onClick={() => copy(f.local_port)}>
                    {`127.0.0.1:${f.local_port} → ${f.remote_host}:${f.remote_port}`}
                    {copied === `127.0.0.1:${f.local_port}` && <Check size={12} aria-label="copied" />}
                  </button>
                ))}
              </li>
            ))}
          </ul>
        )}
      </section>
    </section>
  );
}
