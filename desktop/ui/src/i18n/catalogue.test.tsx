import { afterEach, describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import {
  catalogue,
  languages,
  lookup,
  lookupOr,
  settingsLanguageLabels,
  storedLanguage,
  topBarLanguageLabels,
  withNumber,
} from "./catalogue";
import { builtInOnlyKeys, textKeys } from "./keys";
import { shortKeys } from "./short";
import { I18nProvider, useI18n } from "./I18nProvider";

const prefix = (key: string) => key.slice(0, key.indexOf("."));
const countByPrefix = (keys: readonly string[]) =>
  keys.reduce<Record<string, number>>((acc, k) => ({ ...acc, [prefix(k)]: (acc[prefix(k)] ?? 0) + 1 }), {});
const placeholders = (text: string) => (text.match(/\{[a-z]+\}/g) ?? []).sort();

afterEach(() => localStorage.clear());

describe("catalogue as data", () => {
  it("lists every key once, with the counts per area", () => {
    expect(new Set(textKeys).size).toBe(textKeys.length);
    expect(countByPrefix(textKeys)).toEqual({
      account: 61, addressbook: 27, admin: 1, auth: 12, call: 17, chat: 4, common: 4, files: 18,
      help: 15, helpjoin: 19, home: 16, host: 7, incoming: 4, lock: 6, nav: 15, perm: 5,
      quickadd: 5, quickconnect: 8, session: 21, settings: 44, tunnels: 24, update: 3,
    });
    expect(builtInOnlyKeys).toHaveLength(11);
  });

  it.each(["tr", "en"] as const)("%s holds exactly the keys that are not built-in only", (code) => {
    const expected = textKeys.filter((k) => !(builtInOnlyKeys as readonly string[]).includes(k));
    expect(expected).toHaveLength(325);
    expect(Object.keys(catalogue[code]).sort()).toEqual([...expected].sort());
  });

  it("the other five hold one set of 109 keys with the counts per area", () => {
    expect(countByPrefix(shortKeys)).toEqual({
      nav: 15, quickconnect: 8, lock: 6, quickadd: 5, addressbook: 16, home: 14, session: 13,
      files: 5, incoming: 3, settings: 24,
    });
    for (const code of ["de", "es", "it", "ja", "ko"] as const) {
      expect(Object.keys(catalogue[code]).sort(), code).toEqual([...shortKeys].sort());
    }
  });

  it("no text is empty and every translation keeps the placeholders and the product name", () => {
    for (const { code } of languages) {
      for (const [key, text] of Object.entries(catalogue[code])) {
        const english = catalogue.en[key as keyof typeof catalogue.en] ?? "";
        expect(text, `${code} ${key}`).not.toBe("");
        expect(placeholders(text!), `${code} ${key}`).toEqual(placeholders(english));
        if (english.includes("Quorvane")) expect(text, `${code} ${key}`).toContain("Quorvane");
      }
    }
  });

  it.each([
    ["account.err_email", "Enter a valid email address."],
    ["account.err_rate", "Too many attempts. Try again in a minute."],
    ["auth.other_account", "This computer is signed in to another account, or its owner turned off account access"],
    ["helpjoin.not_a_link", "That does not look like a first-aid link."],
    ["helpjoin.in_use", "This link was already answered somewhere else."],
    ["helpjoin.failed", "Could not answer the link. Check your connection and try again."],
    ["lock.decision", "This decision belongs to the person at this computer: clicks from the remote side don't count."],
    ["lock.title", "This computer is being controlled remotely"],
    ["lock.end_and_shut", "End it and turn off unattended access"],
    ["session.paused_no_frames", "Picture paused on the remote PC: no new frames for {s} s. If it does not come back, reconnect."],
    ["settings.password_too_short", "Master password must be at least 6 characters."],
    ["settings.passwords_do_not_match", "Passwords do not match!"],
    ["settings.support_log_open", "Open folder"],
    ["settings.up_to_date", "✓ Up to date"],
    ["host.incoming_auto", "Authenticated connection accepted"],
    ["host.via_prompt", "No code"],
    ["incoming.title", "Incoming Connection Request"],
    ["quickconnect.session_type", "Connection Type"],
    ["update.failed", "Update failed, try again"],
    ["update.installing", "Installing update..."],
    ["call.declined", "Call declined"],
  ] as const)("English %s is the quoted text", (key, text) => {
    expect(catalogue.en[key]).toBe(text);
  });
});

describe("lookup", () => {
  it.each([
    ["en", "nav.home", "Home"],
    ["tr", "nav.home", "Ana Sayfa"],
    ["de", "nav.home", "Start"],
    ["de", "account.err_email", "Enter a valid email address."],
    ["ja", "update.failed", "Update failed, try again"],
    ["ko", "files.loading", "files.loading"],
    ["tr", "no.such_key", "no.such_key"],
  ] as const)("%s %s gives %j", (code, key, text) => {
    expect(lookup(code, key)).toBe(text);
  });

  it("the default stands in only where no language holds the key", () => {
    expect(lookupOr("de", "files.loading", "Loading...")).toBe("Loading...");
    expect(lookupOr("de", "nav.home", "x")).toBe("Start");
  });

  it("counts an empty text as missing, down the whole chain", () => {
    const saved = { de: catalogue.de["nav.home"], en: catalogue.en["nav.home"] };
    try {
      catalogue.de["nav.home"] = "";
      expect(lookup("de", "nav.home")).toBe("Home");
      catalogue.en["nav.home"] = "";
      expect(lookup("de", "nav.home")).toBe("Ana Sayfa");
    } finally {
      catalogue.de["nav.home"] = saved.de;
      catalogue.en["nav.home"] = saved.en;
    }
  });

  it("fills only the first placeholder", () => {
    expect(withNumber("{s} s and {s}", "s", 5)).toBe("5 s and {s}");
    expect(withNumber(lookup("en", "addressbook.devices_count"), "n", 3)).toBe("3 devices");
  });

  it("both menus name every language; settings names English (US)", () => {
    expect(Object.values(topBarLanguageLabels)).toEqual([
      "🇹🇷 Türkçe", "🇺🇸 English", "🇩🇪 Deutsch", "🇪🇸 Español", "🇮🇹 Italiano", "🇯🇵 日本語", "🇰🇷 한국어",
    ]);
    expect(settingsLanguageLabels.en).toBe("🇺🇸 English (US)");
  });
});

describe("the chosen language", () => {
  it.each([
    [null, "tr"],
    ["xx", "tr"],
    ["", "tr"],
    ["toString", "tr"],
    ["de", "de"],
  ])("stored %j starts in %s", (stored, code) => {
    if (stored !== null) localStorage.setItem("remote_app_language_v1", stored);
    expect(storedLanguage()).toBe(code);
  });

  it("a change shows at once and is stored; an unknown code is ignored", () => {
    let api: ReturnType<typeof useI18n> | undefined;
    function Probe() {
      api = useI18n();
      return <span>{api.t("incoming.accept")}</span>;
    }
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByText("Kabul Et")).toBeTruthy();
    act(() => api!.setLanguage("xx"));
    expect(screen.getByText("Kabul Et")).toBeTruthy();
    expect(localStorage.getItem("remote_app_language_v1")).toBeNull();
    act(() => api!.setLanguage("it"));
    expect(screen.getByText("Accetta")).toBeTruthy();
    expect(localStorage.getItem("remote_app_language_v1")).toBe("it");
  });
});
