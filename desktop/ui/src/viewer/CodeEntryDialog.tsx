// The modal that asks for a remote computer's code after a refusal.
import { X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { textOr, type TextFunction } from "./AuthFailurePanel";
import { formatDeviceId } from "./constants";
import { trimWhiteSpace } from "./pake";

export interface CodeEntryDialogProps {
  deviceId: string;
  deviceName?: string;
  offerUpdate?: boolean;
  offerSave?: boolean;
  onSubmit: (code: string, save: boolean) => void;
  onClose: () => void;
  t: TextFunction;
}

export function CodeEntryDialog({ deviceId, deviceName, offerUpdate, offerSave, onSubmit, onClose, t }: CodeEntryDialogProps) {
  const [code, setCode] = useState("");
  const [save, setSave] = useState(true);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), 50);
    return () => clearTimeout(timer);
  }, []);
  const showCheckbox = Boolean(offerUpdate || offerSave);
  const trimmed = trimWhiteSpace(code);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (trimmed === "") return;
    onSubmit(trimmed, showCheckbox && save);
  };
  const outside = (e: MouseEvent) => {
    if (e.target === e.currentTarget) onClose();
  };
  const cancel = textOr(t, "auth.cancel", "Cancel");
  return (
    <div className="modal-layer" onClick={outside} data-testid="code-entry-layer">
      <form className="card code-entry" role="dialog" aria-modal="true" onSubmit={submit}>
        <header>
          <h2>{textOr(t, "auth.code_title", "Enter the code")}</h2>
          <button type="button" className="icon" aria-label={cancel} onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <p>
          {deviceName ? `${deviceName} • ` : ""}
          {formatDeviceId(deviceId)}
        </p>
        <label>
          {textOr(t, "auth.code_label", "PIN or unattended password")}
          <input ref={input} type="password" autoComplete="off" value={code} onChange={(e) => setCode(e.target.value)} />
        </label>
        <small>{textOr(t, "auth.code_hint", "The PIN is shown on the other computer's Home screen.")}</small>
        {showCheckbox && (
          <label>
            <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
            {offerUpdate ? textOr(t, "auth.update_saved", "Update the saved code") : textOr(t, "auth.save_code", "Save this code")}
          </label>
        )}
        <footer>
          <button type="button" onClick={onClose}>
            {cancel}
          </button>
          <button type="submit" className="primary" disabled={trimmed === ""}>
            {textOr(t, "auth.connect", "Connect")}
          </button>
        </footer>
      </form>
    </div>
  );
}
