import { Clipboard, FolderUp, MousePointer2 } from "lucide-react";
import { useI18n } from "../i18n/I18nProvider";
import { useNative } from "../native";
import { useRoot } from "../root/RootContext";
import { barLine, barSession, endSession, flipSessionRight, type RootOps } from "./sessions";

export function useSessionOps(): RootOps {
  const root = useRoot();
  return {
    requestDone: (viewerId) => root.dispatch({ type: "requestDone", viewerId }),
    setStatus: root.setStatus,
    showNotice: root.showNotice,
    setSessionPermissions: (viewerId, permissions) => root.dispatch({ type: "sessionPermissions", viewerId, permissions }),
    removeSession: (viewerId) => root.dispatch({ type: "sessionRemoved", viewerId }),
  };
}

export function HostSessionBar() {
  const { state } = useRoot();
  const native = useNative();
  const ops = useSessionOps();
  const { t } = useI18n();
  const session = barSession(state.sessions);
  if (!session) return null;
  const p = session.permissions;
  return (
    <aside className="session-bar" aria-label="Host session">
      <span className="pulse" />
      <div>
        <strong>{session.caller_name || t("incoming.unknown_device")}</strong>
        <small>{barLine(state.sessions, t("host.viewers"))}</small>
      </div>
      <button type="button" aria-pressed={p.keyboard_mouse}
        title={`Klavye & Fare Kontrolü: ${p.keyboard_mouse ? "Açık (İzin Verildi)" : "Kapalı"}`}
        onClick={() => void flipSessionRight(native, ops, session, "allowKeyboardMouse")}>
        <MousePointer2 size={14} />
      </button>
      <button type="button" aria-pressed={p.clipboard} title={`Pano Kopyala/Yapıştır: ${p.clipboard ? "Açık" : "Kapalı"}`}
        onClick={() => void flipSessionRight(native, ops, session, "allowClipboard")}>
        <Clipboard size={14} />
      </button>
      <button type="button" aria-pressed={p.file_transfer} title={`Dosya Aktarımı: ${p.file_transfer ? "Açık" : "Kapalı"}`}
        onClick={() => void flipSessionRight(native, ops, session, "allowFileTransfer")}>
        <FolderUp size={14} />
      </button>
      <button type="button" className="danger" title="Uzak Oturumu Sonlandır" onClick={() => void endSession(native, ops, session)}>
        Bağlantıyı Kes
      </button>
    </aside>
  );
}
