// The home screen's part below this computer: the first-aid link and the saved computers as cards.
import { LifeBuoy, MoreVertical, Plus, Star } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAccount } from "../account/AccountProvider";
import type { AddressBookEntry } from "../addressbook/book";
import { useI18n } from "../i18n/I18nProvider";
import { useRoot } from "../root/RootContext";
import { menuPosition, osName } from "./connect";
import { useMain } from "./MainProvider";

/** The card picture: the entry's own, else by OS as the home screen draws them. */
export function homePicture(e: AddressBookEntry): { className: string; url?: string } {
  if (e.wallpaper) return { className: "wallpaper", url: e.wallpaper };
  return { className: e.os === "windows" ? "wallpaper purple" : e.os === "linux" ? "wallpaper emerald" : "wallpaper reference" };
}

export const pictureStyle = (url?: string) => (url ? { backgroundImage: `url(${JSON.stringify(url)})` } : undefined);

export function HomeDevices() {
  const { dispatch } = useRoot();
  const { t } = useI18n();
  const main = useMain();
  const account = useAccount();
  const book = account?.snapshot.book ?? [];
  const [menu, setMenu] = useState<{ entry: AddressBookEntry; left: number; bottom: number } | null>(null);
  return (
    <>
      <div className="row first-aid-entry">
        <button type="button" onClick={() => main.openFirstAidLink()}>
          <LifeBuoy size={14} /> {t("help.button")}
        </button>
      </div>
      <section className="recent">
        <header className="row">
          <h2>{t("home.recent_sessions")} <span className="count">{book.length}</span></h2>
          <span className="spacer" />
          <button type="button" className="link" onClick={() => dispatch({ type: "navigate", tab: "connections" })}>{t("nav.see_all")}</button>
          <button type="button" className="icon" title="Add Device" aria-label="Add Device" onClick={() => main.openAddDialog()}>
            <Plus size={14} />
          </button>
        </header>
        {book.length === 0 ? (
          <div className="empty">
            <h3>Henüz Kayıtlı Cihaz Yok</h3>
            <p>Sık bağlandığınız bilgisayarları adres defterine ekleyerek buradan tek tıkla bağlanabilirsiniz.</p>
            <button type="button" onClick={() => main.openAddDialog()}>Cihaz Ekle</button>
          </div>
        ) : (
          <div className="cards">
            {book.map((e) => {
              const picture = homePicture(e);
              return (
                <article key={e.id} className="device-card" data-testid="home-card">
                  <div className={picture.className} style={pictureStyle(picture.url)}>
                    <span className={`dot ${e.isOnline ? "green" : "grey"}`} />
                    <button type="button" className="icon star" title={e.isFavorite ? t("home.remove_favorite") : t("home.add_favorite")}
                      aria-label={e.isFavorite ? t("home.remove_favorite") : t("home.add_favorite")}
                      onClick={() => account?.controller.toggleFavorite(e.id)}>
                      <Star size={14} fill={e.isFavorite ? "currentColor" : "none"} />
                    </button>
                    <div className="hover-actions">
                      <button type="button" onClick={() => main.connect(e.deviceId, e.pin ?? "", e.name, "control")}>Bağlan</button>
                      <button type="button" onClick={() => main.connect(e.deviceId, e.pin ?? "", e.name, "view")}>İzle</button>
                      <button type="button" onClick={() => main.connect(e.deviceId, e.pin ?? "", e.name, "file")}>Dosya</button>
                    </div>
                  </div>
                  <div className="row">
                    <div>
                      <strong>{e.name}</strong>
                      <small>{e.location || osName(e.os)}</small>
                    </div>
                    <span className="spacer" />
                    <button type="button" className="icon" title="Options" aria-label="Options"
                      onClick={(ev) => {
                        const r = ev.currentTarget.getBoundingClientRect();
                        setMenu({ entry: e, ...menuPosition(r, { width: window.innerWidth, height: window.innerHeight }) });
                      }}>
                      <MoreVertical size={14} />
                    </button>
                  </div>
                </article>
              );
            })}
          </div>
        )}
      </section>
      {menu && <CardMenu {...menu} onClose={() => setMenu(null)} />}
    </>
  );
}

function CardMenu(p: { entry: AddressBookEntry; left: number; bottom: number; onClose(): void }) {
  const main = useMain();
  const account = useAccount();
  const { dispatch } = useRoot();
  const [copied, setCopied] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const e = p.entry;
  useEffect(() => {
    const away = (ev: MouseEvent) => {
      if (ref.current && !ref.current.contains(ev.target as Node)) p.onClose();
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [p.onClose]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(p.onClose, 1000);
    return () => clearTimeout(timer);
  }, [copied, p.onClose]);
  const item = (label: string, tag: string, run: () => void) => (
    <button type="button" role="menuitem" onClick={run}>{label} <small>{tag}</small></button>
  );
  return (
    <div ref={ref} className="card-menu" role="menu" style={{ position: "fixed", left: p.left, bottom: p.bottom }}>
      {item("Doğrudan Bağlan", "Kontrol", () => {
        p.onClose();
        main.connect(e.deviceId, e.pin ?? "", e.name, "control");
      })}
      {item("Sadece İzle", "İzle", () => {
        p.onClose();
        main.connect(e.deviceId, e.pin ?? "", `${e.name} (View-Only)`, "view");
      })}
      {item("Dosya Aktarımı", "Dosya", () => {
        p.onClose();
        dispatch({ type: "navigate", tab: "files" });
      })}
      <button type="button" role="menuitem" onClick={() => account?.controller.toggleFavorite(e.id)}>{e.isFavorite ? "★" : "☆"}</button>
      <button type="button" role="menuitem" onClick={() => {
        navigator.clipboard?.writeText(e.deviceId).catch(() => {});
        setCopied(true);
      }}>{copied ? "Kopyalandı!" : "ID Kopyala"}</button>
    </div>
  );
}
