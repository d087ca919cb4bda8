// The helper's first-aid link dialog: the link, its countdown, copy and share, and the wait for
// the other computer.
import { Copy, LifeBuoy, Share2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import {
  countdownEveryMs, countdownText, helpLinkText, HelpLinkRun, initialHelpState, isExpired,
  type HelpClient, type HelpLinkState, type HelpReady,
} from "./link";

export interface FirstAidLinkDialogProps {
  client: HelpClient;
  token: string;
  helperName: string;
  /** The web service base of the current signaling URL. */
  base: string;
  onReady(ready: HelpReady): void;
  onSignInRequired(): void;
  onClose(): void;
  now?: () => number;
  /** The platform's share sheet; absent where it has none. */
  share?: (data: ShareData) => Promise<void>;
}

const platformShare = () =>
  typeof navigator !== "undefined" && typeof navigator.share === "function" ? (d: ShareData) => navigator.share(d) : undefined;

export function FirstAidLinkDialog(p: FirstAidLinkDialogProps) {
  const { t } = useI18n();
  const now = p.now ?? Date.now;
  const [state, setState] = useState<HelpLinkState>(initialHelpState);
  const [, tick] = useState(0);
  const [copied, setCopied] = useState(false);
  const [copyError, setCopyError] = useState("");
  const share = useMemo(() => p.share ?? platformShare(), [p.share]);
  const live = useRef(p);
  live.current = p;

  const run = useMemo(
    () =>
      new HelpLinkRun({
        client: p.client, token: p.token, helperName: p.helperName, now,
        onChange: setState,
        onReady: (r) => live.current.onReady(r),
        onSignInRequired: () => live.current.onSignInRequired(),
      }),
    // One run per dialog; StrictMode's second mount makes its own.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  useEffect(() => {
    void run.make();
    return () => run.close();
  }, [run]);
  useEffect(() => {
    const timer = setInterval(() => tick((n) => n + 1), countdownEveryMs);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const text = state.link ? helpLinkText(p.base, state.link.token) : "";
  const expired = isExpired(state, now());
  const copy = () => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => {
          setCopyError("");
          setCopied(true);
        },
        () => setCopyError(t("help.copy_failed")),
      );
  };
  const doShare = () => {
    share?.({ title: "Quorvane", text: `${p.helperName} ${t("help.share_text")}`, url: text }).catch(() => {});
  };
  const outside = (e: MouseEvent) => {
    if (e.target === e.currentTarget) p.onClose();
  };

  return (
    <div className="modal-layer" onClick={outside}>
      <div className="card first-aid-link" role="dialog" aria-modal="true" aria-label={t("help.title")}>
        <header>
          <LifeBuoy size={18} />
          <div>
            <h2>{t("help.title")}</h2>
            <p>{t("help.subtitle")}</p>
          </div>
          <button type="button" className="icon" aria-label={t("common.close")} onClick={p.onClose}>
            <X size={16} />
          </button>
        </header>
        {copyError && <p className="error" role="alert">{copyError}</p>}
        {!state.link && !state.failed && (
          <p><span className="spinner" aria-hidden /> {t("help.creating")}</p>
        )}
        {!state.link && state.failed && (
          <>
            <p className="error" role="alert">{state.error || t("help.error")}</p>
            <button type="button" onClick={() => void run.make()}>{t("help.new_link")}</button>
          </>
        )}
        {state.link && !expired && (
          <>
            <input readOnly value={text} aria-label={t("help.title")} onFocus={(e) => e.target.select()} data-testid="help-link" />
            <div className="row">
              <button type="button" onClick={copy}>
                <Copy size={14} /> {copied ? t("help.copied") : t("help.copy")}
              </button>
              {share && (
                <button type="button" onClick={doShare}>
                  <Share2 size={14} /> {t("help.share")}
                </button>
              )}
            </div>
            <p>
              <span className="spinner" aria-hidden /> {t("help.waiting")}{" "}
              <span title={t("help.valid_for")} data-testid="help-countdown">{countdownText(state.deadline - now())}</span>
            </p>
            <small>{t("help.note")}</small>
          </>
        )}
        {state.link && expired && (
          <>
            <p>{t("help.expired")}</p>
            <button type="button" onClick={() => void run.make()}>{t("help.new_link")}</button>
          </>
        )}
      </div>
    </div>
  );
}
