// The address book screen: search, filters, cards, export and import, and a device's details.
import { Check, Copy, Download, Link, Plus, Star, Upload, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAccount } from "../account/AccountProvider";
import { digitsOf, findByDigits, osFromPlatform, type AddressBookEntry } from "../addressbook/book";
import { downloadExport, readImportFile } from "../addressbook/exchange";
import { useI18n } from "../i18n/I18nProvider";
import type { TextKey } from "../i18n/keys";
import { useRoot } from "../root/RootContext";
import { serviceBase } from "../settings/signalUrl";
import { bookFilters, matchesFilter, matchesSearch, osName, webLink, type BookFilter } from "./connect";
import { pictureStyle } from "./HomeDevices";
import { useMain } from "./MainProvider";

const filterKeys: Record<BookFilter, TextKey> = {
  all: "addressbook.filter_all",
  online: "addressbook.filter_online",
  offline: "addressbook.filter_offline",
  favorites: "addressbook.filter_favorites",
  mine: "addressbook.filter_my_devices",
  work: "addressbook.filter_work",
  servers: "addressbook.filter_servers",
};

/** The card picture as the address book draws them. */
export function bookPicture(e: AddressBookEntry): { className: string; url?: string } {
  if (e.wallpaper) return { className: "wallpaper", url: e.wallpaper };
  return { className: e.os === "mac" ? "wallpaper reference" : e.os === "linux" ? "wallpaper emerald" : "wallpaper purple" };
}

function useFlag(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  useEffect(() => {
    if (!on) return;
    const timer = setTimeout(() => setOn(false), ms);
    return () => clearTimeout(timer);
  }, [on, ms]);
  return [on, () => setOn(true)];
}

const copyText = (text: string) => navigator.clipboard?.writeText(text).catch(() => {});

export function AddressBookScreen() {
  const { state, signalUrl } = useRoot();
  const { t } = useI18n();
  const main = useMain();
  const account = useAccount();
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState<BookFilter>("all");
  const [details, setDetails] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);
  const book = account?.snapshot.book ?? [];
  const user = account?.snapshot.user;
  const base = serviceBase(signalUrl) ?? "";
  const identity = state.identity;
  const searched = book.filter((e) => matchesSearch(e, query));
  const shown = searched.filter((e) => matchesFilter(e, filter));
  const thisPresent = identity ? findByDigits(book, identity.device_id) !== undefined : false;
  const detailed = details ? book.find((e) => e.id === details) : undefined;

  return (
    <section className="screen address-book">
      <header className="row">
        <div>
          <h1>{t("addressbook.title")} <span className="count">{t("addressbook.devices_count").replace("{n}", String(shown.length))}</span></h1>
          <p>{t("addressbook.subtitle")}</p>
        </div>
        <span className="spacer" />
        {user?.isLoggedIn ? (
          <span className="account-email">{user.email}</span>
        ) : (
          <button type="button" onClick={() => account?.openDialog()}>{t("addressbook.cloud_login_prompt")}</button>
        )}
        <button type="button" title="Adres defterini JSON yedeği olarak indir" onClick={() => downloadExport(book)}>
          <Download size={14} /> Dışa Aktar
        </button>
        <button type="button" title="JSON adres defteri yedeği yükle" onClick={() => file.current?.click()}>
          <Upload size={14} /> İçe Aktar
        </button>
        <input ref={file} type="file" accept="application/json,.json" hidden data-testid="import-file"
          onChange={async (e) => {
            const chosen = e.target.files?.[0];
            e.target.value = "";
            if (!chosen) return;
            const entries = await readImportFile(chosen);
            if (entries.length > 0) account?.controller.importEntries(entries);
          }} />
        {identity && (
          <button type="button" disabled={thisPresent || !identity.hostname}
            onClick={() => main.addEntry({
              name: identity.hostname, location: "Bu Bilgisayar", deviceId: identity.device_id, isOnline: false,
              os: osFromPlatform(identity.platform), group: "Cihazlarım", isFavorite: true,
            })}>
            {thisPresent ? t("addressbook.this_computer_added") : t("addressbook.add_this_computer")}
          </button>
        )}
        <button type="button" className="primary" onClick={() => main.openAddDialog()}>
          <Plus size={14} /> {t("addressbook.new_connection")}
        </button>
      </header>
      <input type="search" value={query} placeholder={t("addressbook.search_placeholder")} aria-label={t("addressbook.search_placeholder")}
        onChange={(e) => setQuery(e.target.value)} />
      <div className="row filters" role="tablist">
        {bookFilters.map((f) => (
          <button key={f} type="button" role="tab" aria-selected={filter === f} className={filter === f ? "active" : ""} onClick={() => setFilter(f)}>
            {t(filterKeys[f])} <span className="count">{searched.filter((e) => matchesFilter(e, f)).length}</span>
          </button>
        ))}
      </div>
      {shown.length === 0 ? (
        <div className="empty">
          <h3>No connections match your filter</h3>
          <p>Try adjusting your search query or add a new machine to your fleet.</p>
        </div>
      ) : (
        <div className="cards">
          {shown.map((e) => <BookCard key={e.id} entry={e} base={base} onDetails={() => setDetails(e.id)} />)}
        </div>
      )}
      {detailed && <DetailsDialog entry={detailed} base={base} onClose={() => setDetails(null)} />}
    </section>
  );
}

function BookCard({ entry: e, base, onDetails }: { entry: AddressBookEntry; base: string; onDetails(): void }) {
  const { t } = useI18n();
  const main = useMain();
  const account = useAccount();
  const [copied, mark] = useFlag(2500);
  const picture = bookPicture(e);
  const sub = [e.location, e.os ? osName(e.os) : ""].filter(Boolean).join(" • ") || e.deviceId;
  return (
    <article className="device-card" data-testid="book-card">
      <div className={picture.className} style={pictureStyle(picture.url)}>
        <span className={`dot ${e.isOnline ? "green" : "grey"}`} data-online={e.isOnline} />
        <button type="button" className="icon star" aria-label={e.isFavorite ? t("addressbook.unfavorite") : t("addressbook.favorite")}
          title={e.isFavorite ? t("addressbook.unfavorite") : t("addressbook.favorite")} onClick={() => account?.controller.toggleFavorite(e.id)}>
          <Star size={14} fill={e.isFavorite ? "currentColor" : "none"} />
        </button>
        <div className="hover-actions">
          <button type="button" onClick={() => main.connect(e.deviceId, e.pin ?? "", e.name, "control")}>{t("addressbook.connect")}</button>
        </div>
      </div>
      <strong>{e.name}</strong>
      <small>{sub}</small>
      <div className="row">
        <button type="button" className="icon" title={copied ? "Web Linki Kopyalandı!" : "Web İstemcisi Linkini Kopyala"}
          aria-label={copied ? "Web Linki Kopyalandı!" : "Web İstemcisi Linkini Kopyala"}
          onClick={() => {
            copyText(webLink(base, e));
            mark();
          }}>
          {copied ? <Check size={14} /> : <Link size={14} />}
        </button>
        <button type="button" onClick={onDetails}>Machine Details</button>
      </div>
    </article>
  );
}

function DetailsDialog({ entry: e, base, onClose }: { entry: AddressBookEntry; base: string; onClose(): void }) {
  const { t } = useI18n();
  const main = useMain();
  const account = useAccount();
  const [linkCopied, markLink] = useFlag(2000);
  const [idCopied, markId] = useFlag(2000);
  const saved = [e.pin ? t("addressbook.pin_saved") : "", e.unattendedPassword ? t("addressbook.password_saved") : ""].filter(Boolean).join(" • ");
  const last = e.lastConnected && Number.isFinite(Date.parse(e.lastConnected)) ? new Date(e.lastConnected).toLocaleString() : "";
  const picture = bookPicture(e);
  return (
    <div className="modal-layer" onClick={(ev) => ev.target === ev.currentTarget && onClose()}>
      <div className="card device-details" role="dialog" aria-modal="true" aria-label={e.name}>
        <header>
          <div>
            <h2>{e.name}</h2>
            <small>{e.isOnline ? t("addressbook.filter_online") : t("addressbook.filter_offline")} · ID: {e.deviceId}</small>
          </div>
          <button type="button" className="icon" aria-label={t("common.close")} onClick={onClose}><X size={16} /></button>
        </header>
        <div className="row">
          <button type="button" onClick={() => account?.controller.toggleFavorite(e.id)}>
            {e.isFavorite ? t("addressbook.unfavorite") : t("addressbook.favorite")}
          </button>
          <button type="button" onClick={() => {
            copyText(webLink(base, e));
            markLink();
          }}>{linkCopied ? t("addressbook.link_copied") : t("addressbook.copy_link")}</button>
          <button type="button" className="danger" onClick={() => {
            account?.controller.removeEntry(e.id);
            onClose();
          }}>{t("addressbook.delete")}</button>
          <button type="button" className="primary" onClick={() => {
            main.connect(e.deviceId, e.pin ?? "", e.name, "control");
            onClose();
          }}>{t("addressbook.connect")}</button>
        </div>
        <div className={picture.className} style={pictureStyle(picture.url)}>
          <span>{osName(e.os)}{e.location ? ` • ${e.location}` : ""}</span>
        </div>
        <dl>
          <dt>{t("home.device_id_label")}</dt>
          <dd>{e.deviceId} <button type="button" className="icon" aria-label={t("home.copy")} onClick={() => {
            copyText(digitsOf(e.deviceId));
            markId();
          }}>{idCopied ? <Check size={14} /> : <Copy size={14} />}</button></dd>
          <dt>{t("addressbook.saved_access")}</dt>
          <dd>{saved || t("addressbook.nothing_saved")}</dd>
          <dt>{t("addressbook.last_connected")}</dt>
          <dd>{last || t("addressbook.never_connected")}</dd>
        </dl>
      </div>
    </div>
  );
}
