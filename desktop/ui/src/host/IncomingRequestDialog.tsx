import { X } from "lucide-react";
import { useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { useNative, type IncomingRequest } from "../native";
import { useRoot } from "../root/RootContext";
import { changeDialogRights, freshDialogRights, presetOrder, presets, type Right } from "./permissions";
import { usePendingRequests } from "./pendingRequests";
import { answerRequest } from "./sessions";

const switches: Array<[Right, string]> = [
  ["allowKeyboardMouse", "Klavye & Fare"],
  ["allowClipboard", "Pano Senkronizasyonu"],
  ["allowAudio", "Ses İletimi"],
  ["allowFileTransfer", "Dosya Aktarımı"],
  ["allowSystemKeys", "Sistem Tuşları & SAS (Ctrl+Alt+Del)"],
];

function authText(t: ReturnType<typeof useI18n>["t"], auth: string): string {
  if (auth === "account") return t("host.via_account");
  if (auth === "pin") return t("host.via_pin");
  if (auth === "prompt") return t("host.via_prompt");
  return auth;
}

/** The first pending request; a key per viewer gives every request fresh rights. */
export function IncomingRequestDialog() {
  const first = usePendingRequests()[0];
  return first ? <RequestCard key={first.viewer_id} request={first} /> : null;
}

function RequestCard({ request }: { request: IncomingRequest }) {
  const root = useRoot();
  const native = useNative();
  const { t } = useI18n();
  const [choice, setChoice] = useState(freshDialogRights);
  const [busy, setBusy] = useState(false);
  const ops = {
    requestDone: (viewerId: string) => root.dispatch({ type: "requestDone", viewerId }),
    setStatus: root.setStatus,
    showNotice: root.showNotice,
    setSessionPermissions: () => {},
    removeSession: () => {},
  };
  const answer = async (accepted: boolean) => {
    setBusy(true);
    await answerRequest(native, ops, request, accepted, choice.rights);
    setBusy(false);
  };
  const change = async (c: Parameters<typeof changeDialogRights>[1]) =>
    setChoice(await changeDialogRights(choice, c, root.confirmLocalAction));
  return (
    <div className="modal-layer">
      <div className="card incoming" role="dialog" aria-label={t("incoming.title")}>
        <header>
          <span className="badge">{t("incoming.title")}</span>
          <button type="button" className="icon" title="Reddet" aria-label="Reddet" onClick={() => void answer(false)}>
            <X size={16} />
          </button>
        </header>
        <h2>{request.caller_name || t("incoming.unknown_device")}</h2>
        <p>
          {t("quickconnect.session_type")}: {request.session_kind} • {authText(t, request.auth_type)}
        </p>
        <p title={request.viewer_id}>ID: {request.viewer_id}</p>
        <h3>İzin Profili (Preset)</h3>
        <small>İzinleri aşağıdan özelleştirebilirsiniz</small>
        <div className="presets">
          {presetOrder.map((name) => (
            <button key={name} type="button" aria-pressed={choice.preset === name} onClick={() => void change({ preset: name })}>
              <strong>{presets[name].title}</strong>
              <small>{presets[name].hint}</small>
            </button>
          ))}
        </div>
        <h3>Yetki ve Erişim İzinleri</h3>
        <div className="switches">
          {switches.map(([right, label]) => (
            <label key={right}>
              <input type="checkbox" checked={choice.rights[right]} onChange={() => void change({ right })} />
              {label}
            </label>
          ))}
        </div>
        <footer>
          <button type="button" disabled={busy} onClick={() => void answer(false)}>{t("incoming.reject")}</button>
          <button type="button" className="primary" disabled={busy} onClick={() => void answer(true)}>{t("incoming.accept")}</button>
        </footer>
      </div>
    </div>
  );
}
