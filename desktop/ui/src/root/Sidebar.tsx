import { BookUser, Check, Copy, FolderUp, History, Home, Network, Settings, Star, Zap, BookOpen, Shield } from "lucide-react";
import { useEffect, useState } from "react";
import { AccountButton, useAccount } from "../account/AccountProvider";
import { useI18n } from "../i18n/I18nProvider";
import type { TextKey } from "../i18n/keys";
import { useRoot } from "./RootContext";
import type { Tab } from "./state";

const entries: Array<{ key: TextKey; tab: Tab; icon: typeof Home; lit?: Tab[] }> = [
  { key: "nav.home", tab: "home", icon: Home },
  { key: "nav.connections", tab: "connections", icon: BookUser, lit: ["addressbook"] },
  { key: "nav.quickconnect", tab: "quickconnect", icon: Zap },
  { key: "nav.favorites", tab: "connections", icon: Star },
  { key: "nav.files", tab: "files", icon: FolderUp },
  { key: "nav.vpn", tab: "vpn", icon: Network },
  { key: "nav.history", tab: "history", icon: History },
  { key: "nav.guide", tab: "guide", icon: BookOpen },
  { key: "nav.settings", tab: "settings", icon: Settings },
];

export function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  return [
    copied,
    (text) => {
      navigator.clipboard?.writeText(text).catch(() => {});
      setCopied(true);
    },
  ];
}

export function Sidebar() {
  const { state, dispatch } = useRoot();
  const { t } = useI18n();
  const [copied, copy] = useCopied();
  const book = useAccount()?.snapshot.book ?? [];
  const registered = state.hostStatus?.signaling_connected === true;
  const id = state.identity?.device_id ?? "··· ··· ···";
  const counts: Partial<Record<TextKey, number>> = {
    "nav.connections": book.length,
    "nav.favorites": book.filter((e) => e.isFavorite).length,
  };
  const viewers = state.sessions.length;
  return (
    <nav className="sidebar">
      <div className="brand">
        <span className={`logo ${state.hostStatus?.running ? "hosting" : ""}`}><Shield size={18} /></span>
        <div>
          <strong>Quorvane</strong>
          <small>{t("nav.mesh_network")}</small>
        </div>
      </div>
      <ul>
        {entries.map((e) => {
          const Icon = e.icon;
          const active = state.activeTab === e.tab || (e.lit?.includes(state.activeTab) ?? false);
          return (
            <li key={e.key}>
              <button type="button" className={active && e.key !== "nav.favorites" ? "active" : ""}
                onClick={() => dispatch({ type: "navigate", tab: e.tab })}>
                <Icon size={16} /> {t(e.key)}
                {counts[e.key] ? <span className="count">{counts[e.key]}</span> : null}
              </button>
            </li>
          );
        })}
      </ul>
      <button type="button" className="tunnels-card" onClick={() => dispatch({ type: "navigate", tab: "vpn" })}>
        <Network size={16} />
        <span>
          <strong>Tunnels</strong>
          <small>
            {t("nav.mesh_p2p")} · {registered ? "online" : "offline"}
            {viewers > 0 ? ` • ${viewers} ${t("host.viewers")}` : ""}
          </small>
        </span>
      </button>
      <div className="id-block">
        <span className={`dot ${registered ? "green" : "grey"}`} />
        <div>
          <small>{t("home.this_computer")} ID</small>
          <span className="id" data-testid="sidebar-id">{id}</span>
        </div>
        <button type="button" aria-label={t("home.copy")} disabled={!state.identity}
          onClick={() => state.identity && copy(state.identity.device_id.replace(/\D/g, ""))}>
          {copied ? <Check size={14} /> : <Copy size={14} />}
        </button>
      </div>
      <AccountButton />
    </nav>
  );
}
