import { useState } from "react";
import { appVersion, supportEmail } from "../config";
import { webSite } from "../settings/signalUrl";
import { useRoot } from "./RootContext";
import type { Tab } from "./state";

const tabs = ["1. Bağlantı Adımları", "2. Menüler & İşlevler", "3. Ayarlar & Motor", "4. macOS İzinleri"];

const menus: Array<[string, string, Tab]> = [
  ["Adres Defteri", "Kayıtlı bilgisayarlarınızı tek tıkla açın, favorilere ekleyin ve arayın.", "connections"],
  ["Hızlı Bağlan", "Dokuz haneli kimliği yazıp kontrol, izleme veya dosya modunda bağlanın.", "quickconnect"],
  ["Dosya Aktarımı", "Bir oturum sırasında iki bilgisayar arasında şifreli dosya gönderin.", "files"],
  ["TCP Tünelleri", "Uzak ağdaki RDP, SSH veya veritabanı hizmetlerine yerel bir porttan ulaşın.", "vpn"],
  ["Ana Sayfa", "Bu bilgisayarın kimliğini ve PIN'ini görün, ilk yardım linki paylaşın.", "home"],
  ["Ayarlar", "Başlangıç, güncellemeler, dil ve gözetimsiz erişim ayarlarını yönetin.", "settings"],
];

export function GuideScreen() {
  const { dispatch, signalUrl, openUrl } = useRoot();
  const [tab, setTab] = useState(0);
  const go = (to: Tab, subTab?: string) => dispatch({ type: "navigate", tab: to, subTab });
  return (
    <section className="screen guide">
      <header>
        <h1>Kullanım Kılavuzu & Adım Adım Rehber</h1>
        <p>Tüm menüler, bağlantı adımları, ayarlar ve güvenlik izinleri</p>
        <button type="button" className="link" onClick={() => openUrl(new URL("/guide.html", webSite(signalUrl)).toString())}>
          Resimli Kılavuz
        </button>
      </header>
      <div className="sub-tabs" role="tablist">
        {tabs.map((name, i) => (
          <button key={name} type="button" role="tab" aria-selected={tab === i} onClick={() => setTab(i)}>{name}</button>
        ))}
      </div>
      {tab === 0 && (
        <div className="cards two">
          <article className="card">
            <h3>Başka bir bilgisayara bağlanmak</h3>
            <ol>
              <li>Karşı taraftan dokuz haneli cihaz kimliğini isteyin.</li>
              <li>Hızlı Bağlan ekranında kimliği yazın ve bağlantı modunu seçin.</li>
              <li>Karşı ekranda görünen PIN'i veya gözetimsiz erişim parolasını girin.</li>
              <li>Bağlantı kurulunca uzak ekranı kontrol edin; bitirmek için oturumu kapatın.</li>
            </ol>
            <button type="button" onClick={() => go("quickconnect")}>Hızlı Bağlan</button>
          </article>
          <article className="card">
            <h3>Bu bilgisayarı paylaşmak</h3>
            <ol>
              <li>Ana Sayfa'daki cihaz kimliğini ve PIN'i karşı tarafa iletin.</li>
              <li>Gelen isteği görünce izin profilini seçin.</li>
              <li>Kabul Et'e basın; oturum çubuğundan izinleri istediğiniz an değiştirin.</li>
              <li>Kimse başında değilken bağlanmak için gözetimsiz erişimi açın.</li>
            </ol>
            <button type="button" onClick={() => go("settings", "security")}>Gözetimsiz Erişim</button>
          </article>
        </div>
      )}
      {tab === 1 && (
        <div className="cards three">
          {menus.map(([title, text, to]) => (
            <article key={title} className="card">
              <h3>{title}</h3>
              <p>{text}</p>
              <button type="button" onClick={() => go(to)}>{title}</button>
            </article>
          ))}
        </div>
      )}
      {tab === 2 && (
        <div className="cards two">
          <article className="card">
            <h3>Ayarlar</h3>
            <p>Oturum açılışında başlatma, sessiz güncellemeler, arayüz dili ve destek günlüğü Genel sekmesindedir. Gözetimsiz erişim parolası Güvenlik sekmesinden kaydedilir.</p>
          </article>
          <article className="card">
            <h3>Görüntü Motoru</h3>
            <p>Görüntü H.264 ile şifreli P2P bağlantı üzerinden gelir; bağlantı yavaşladığında kalite kendiliğinden uyarlanır, durağan alanlar kayıpsız tamamlanır.</p>
          </article>
        </div>
      )}
      {tab === 3 && (
        <div className="cards two">
          <article className="card">
            <h3>Ekran Kaydı</h3>
            <ol>
              <li>Sistem Ayarları'nda Gizlilik ve Güvenlik'i açın.</li>
              <li>Ekran Kaydı bölümünde Quorvane'ı etkinleştirin.</li>
              <li>Quorvane'ı yeniden başlatın.</li>
            </ol>
          </article>
          <article className="card">
            <h3>Erişilebilirlik</h3>
            <ol>
              <li>Sistem Ayarları'nda Gizlilik ve Güvenlik'i açın.</li>
              <li>Erişilebilirlik bölümünde Quorvane'ı etkinleştirin.</li>
              <li>Quorvane'a geri dönün; fare ve klavye kontrolü hazırdır.</li>
            </ol>
          </article>
          <button type="button" onClick={() => go("home")}>Ana Sayfa</button>
        </div>
      )}
      <footer>
        <span>Yardım merkezi: {supportEmail} · {webSite(signalUrl)}</span>
        <span>Quorvane v{appVersion}</span>
      </footer>
    </section>
  );
}
