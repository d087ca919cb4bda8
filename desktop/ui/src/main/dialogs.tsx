// The main window's dialogs: adding a device by hand, the code a connection asks for, and saving
// a connected computer to the address book.
import { Eye, EyeOff, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type MouseEvent, type ReactNode } from "react";
import type { NewEntry } from "../addressbook/book";
import { useI18n } from "../i18n/I18nProvider";
import { formatDeviceId } from "../viewer/constants";
import type { CodeRequest } from "./flow";

export const savedCloseAfterMs = 600;

function Modal(p: { label: string; onClose(): void; children: ReactNode; className?: string; onSubmit?(e: FormEvent): void }) {
  const outside = (e: MouseEvent) => {
    if (e.target === e.currentTarget) p.onClose();
  };
  return (
    <div className="modal-layer" onClick={outside}>
      <form className={`card ${p.className ?? ""}`} role="dialog" aria-modal="true" aria-label={p.label}
        onSubmit={(e) => {
          e.preventDefault();
          p.onSubmit?.(e);
        }}>
        {p.children}
      </form>
    </div>
  );
}

function Header(p: { title: string; sub?: string; onClose(): void }) {
  const { t } = useI18n();
  return (
    <header>
      <div>
        <h2>{p.title}</h2>
        {p.sub && <small>{p.sub}</small>}
      </div>
      <button type="button" className="icon" aria-label={t("common.close")} onClick={p.onClose}>
        <X size={16} />
      </button>
    </header>
  );
}

const osChoices = [["mac", "macOS"], ["windows", "Windows"], ["linux", "Linux"], ["other", "Other"]] as const;
const groupChoices = ["Work", "Personal", "Servers", "Family"] as const;

export function AddDeviceDialog(p: { onAdd(entry: NewEntry): void; onClose(): void }) {
  const [name, setName] = useState("");
  const [id, setId] = useState("");
  const [pin, setPin] = useState("");
  const [os, setOs] = useState("mac");
  const [group, setGroup] = useState("Work");
  const submit = () => {
    if (name.trim() === "" || id.trim() === "") return;
    p.onAdd({ name: name.trim(), deviceId: id.trim(), os, group, isOnline: false, isFavorite: false, ...(pin ? { pin } : {}) });
    setName("");
    setId("");
    setPin("");
    p.onClose();
  };
  return (
    <Modal label="Add Device to Address Book" onClose={p.onClose} onSubmit={submit}>
      <Header title="Add Device to Address Book" onClose={p.onClose} />
      <label>Device Name / Alias
        <input required value={name} placeholder="e.g. Office Mac Studio" onChange={(e) => setName(e.target.value)} />
      </label>
      <label>Remote Device ID (9 Digits)
        <input required value={id} placeholder="e.g. 482 910 374" onChange={(e) => setId(e.target.value)} />
      </label>
      <label>Pre-shared PIN / Password (Optional)
        <input type="password" autoComplete="off" value={pin} placeholder="Permanent or unattended password" onChange={(e) => setPin(e.target.value)} />
      </label>
      <label>Operating System
        <select value={os} onChange={(e) => setOs(e.target.value)}>
          {osChoices.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
        </select>
      </label>
      <label>Category Group
        <select value={group} onChange={(e) => setGroup(e.target.value)}>
          {groupChoices.map((g) => <option key={g} value={g}>{g}</option>)}
        </select>
      </label>
      <footer>
        <button type="button" onClick={p.onClose}>Cancel</button>
        <button type="submit" className="primary">Save Device</button>
      </footer>
    </Modal>
  );
}

/** The code a connection needs, or the way to let the person at the host decide. */
export function ConnectCodeDialog(p: { request: CodeRequest; onConnect(code: string): void; onClose(): void }) {
  const [code, setCode] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), 100);
    return () => clearTimeout(timer);
  }, []);
  const trimmed = code.trim();
  return (
    <Modal label="Enter Session PIN or Unattended Password" onClose={p.onClose} onSubmit={() => trimmed && p.onConnect(trimmed)}>
      <Header title={`Connect to ${p.request.name || "Remote Device"}`} sub={`ID: ${formatDeviceId(p.request.digits)}`} onClose={p.onClose} />
      <label>Enter Session PIN or Unattended Password <small>6-character code</small>
        <input ref={input} type="password" autoComplete="off" value={code} placeholder="abc234 / password" onChange={(e) => setCode(e.target.value)} />
      </label>
      <small>Ask the host user for their rotating 6-character PIN shown on their screen, or enter the preset Unattended Access password.</small>
      <p>Parola veya PIN yok mu? <button type="button" className="link" onClick={() => p.onConnect("prompt")}>Onay İsteyerek Bağlan →</button></p>
      <footer>
        <button type="button" onClick={p.onClose}>Cancel</button>
        <button type="submit" className="primary" disabled={trimmed === ""}>Connect</button>
      </footer>
    </Modal>
  );
}

export function SaveDeviceDialog(p: {
  digits: string;
  name: string;
  password: string;
  onSave(name: string, password: string, favorite: boolean): void;
  onClose(): void;
}) {
  const { t } = useI18n();
  const [name, setName] = useState(p.name || `Device ${formatDeviceId(p.digits)}`);
  const [password, setPassword] = useState(p.password);
  const [show, setShow] = useState(false);
  const [without, setWithout] = useState(p.password === "");
  const [favorite, setFavorite] = useState(true);
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(p.onClose, savedCloseAfterMs);
    return () => clearTimeout(timer);
  }, [done, p.onClose]);
  const submit = () => {
    if (name.trim() === "" || done) return;
    p.onSave(name.trim(), without ? "" : password, favorite);
    setDone(true);
  };
  return (
    <Modal label={t("quickadd.title")} onClose={p.onClose} onSubmit={submit}>
      <Header title={t("quickadd.title")} sub={`ID: ${formatDeviceId(p.digits)}`} onClose={p.onClose} />
      <label>Cihaz Adı / Alias
        <input required value={name} placeholder="Örn: Ofis Bilgisayarı" onChange={(e) => setName(e.target.value)} />
      </label>
      <label>{t("quickadd.unattended_pass")} <small>1-Tıkla Bağlantı</small>
        <span className="row">
          <input type={show ? "text" : "password"} autoComplete="off" value={password} disabled={without}
            placeholder="Uzak cihazın unattended şifresi..." onChange={(e) => setPassword(e.target.value)} />
          <button type="button" className="icon" aria-label={show ? "Hide" : "Show"} onClick={() => setShow(!show)}>
            {show ? <EyeOff size={14} /> : <Eye size={14} />}
          </button>
        </span>
      </label>
      <small>
        {without
          ? "Parola kaydedilmediğinde, her bağlantıda uzak bilgisayardaki kişiye bir onay penceresi gösterilir."
          : t("quickadd.unattended_desc")}
      </small>
      <label>
        <input type="checkbox" checked={without} onChange={(e) => {
          setWithout(e.target.checked);
          if (e.target.checked) setPassword("");
        }} /> {t("quickadd.no_pass_checkbox")}
      </label>
      <label>
        <input type="checkbox" checked={favorite} onChange={(e) => setFavorite(e.target.checked)} /> Favorilere Ekle
      </label>
      {done && <p role="status">Rehbere Eklendi!</p>}
      <footer>
        <button type="button" onClick={p.onClose}>İptal</button>
        <button type="submit" className="primary">{t("quickadd.save_btn")}</button>
      </footer>
    </Modal>
  );
}
