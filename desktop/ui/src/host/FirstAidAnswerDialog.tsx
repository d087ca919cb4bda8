import { Loader2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { useNative } from "../native";
import type { ServiceClient } from "../service/client";
import { FirstAidFlow, type FirstAidState } from "./firstAid";

export function FirstAidAnswerDialog(props: {
  token: string;
  service: ServiceClient;
  connectedSessions: number;
  onClose(): void;
}) {
  const native = useNative();
  const { tOr } = useI18n();
  const [state, setState] = useState<FirstAidState | null>(null);
  const flow = useRef<FirstAidFlow | null>(null);
  useEffect(() => {
    const f = new FirstAidFlow(native, props.service, tOr, setState);
    flow.current = f;
    f.start(props.token || null);
    setState(f.current);
    return () => f.close();
  }, [native, props.service, props.token]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => flow.current?.connectedSessions(props.connectedSessions), [props.connectedSessions, state?.step]);
  const s = state;
  const name = s?.info?.helperName ?? "";
  const T = (key: string, text: string) => tOr(key, text);
  return (
    <div className="modal-layer" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="card first-aid" role="dialog" aria-label={T("helpjoin.title", "Remote help")}>
        <header>
          <div>
            <h2>{T("helpjoin.title", "Remote help")}</h2>
            <small>{T("helpjoin.subtitle", "Someone sent you a first-aid link.")}</small>
          </div>
          <button type="button" className="icon" aria-label="Close" onClick={props.onClose}><X size={16} /></button>
        </header>
        {s?.step === "paste" && (
          <form onSubmit={(e) => { e.preventDefault(); flow.current?.submitLink(); }}>
            <p>{T("helpjoin.paste_text", "Paste the first-aid link you received. Nothing happens until you allow the connection.")}</p>
            <label>
              {T("helpjoin.paste_label", "First-aid link")}
              <input autoFocus value={s.linkText} placeholder={`${location.origin}/app/?help=...`}
                onChange={(e) => flow.current?.typed(e.target.value)} />
            </label>
            {s.error && <p className="error" role="alert">{s.error}</p>}
            <button type="submit" className="primary">{T("helpjoin.continue", "Continue")}</button>
          </form>
        )}
        {s?.step === "loading" && <Loader2 className="spin" aria-label="Loading" />}
        {s?.step === "invalid" && (
          <div>
            <h3>{T("helpjoin.expired_title", "This link has expired or was already used")}</h3>
            <p>{T("helpjoin.expired_text", "Links work for five minutes and once. Ask for a new one.")}</p>
          </div>
        )}
        {(s?.step === "ask" || s?.step === "arming") && (
          <div>
            <p><strong>{name}</strong> {T("helpjoin.wants", "wants to connect to this computer and control it.")}</p>
            <ul>
              <li>{T("helpjoin.point_control", "They will see your screen and can use your mouse and keyboard, like sitting in front of it.")}</li>
              <li>{T("helpjoin.point_once", "Only this one person can use the link, only once, within five minutes. You can end the session at any time.")}</li>
            </ul>
            {s.error && <p className="error" role="alert">{s.error}</p>}
            <button type="button" className="primary" disabled={s.step === "arming"} onClick={() => void flow.current?.allow()}>
              {s.step === "arming" && <Loader2 className="spin" size={14} />} {T("helpjoin.allow", "Allow")} {name}
            </button>
            <small>{T("helpjoin.only_if", "Only continue if you know this person.")}</small>
          </div>
        )}
        {s?.step === "waiting" && (
          <p><Loader2 className="spin" size={14} /> {T("helpjoin.waiting", "Waiting for")} {name}...</p>
        )}
        {s?.step === "connected" && (
          <div>
            <p><strong>{name}</strong> {T("helpjoin.connected", "is connected")}</p>
            <p>{T("helpjoin.connected_text", "You can end the session from the session bar whenever you like.")}</p>
            <button type="button" onClick={props.onClose}>Close</button>
          </div>
        )}
      </div>
    </div>
  );
}
