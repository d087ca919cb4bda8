import { de } from "./de";
import { en } from "./en";
import { es } from "./es";
import { it } from "./it";
import { ja } from "./ja";
import type { TextKey } from "./keys";
import { ko } from "./ko";
import { tr } from "./tr";
import { readText, storageKeys, writeText } from "../storage";

export const languages = [
  { code: "tr", name: "Türkçe", flag: "🇹🇷" },
  { code: "en", name: "English", flag: "🇺🇸" },
  { code: "de", name: "Deutsch", flag: "🇩🇪" },
  { code: "es", name: "Español", flag: "🇪🇸" },
  { code: "it", name: "Italiano", flag: "🇮🇹" },
  { code: "ja", name: "日本語", flag: "🇯🇵" },
  { code: "ko", name: "한국어", flag: "🇰🇷" },
] as const;

export type LanguageCode = (typeof languages)[number]["code"];

export const startLanguage: LanguageCode = "tr";

export const catalogue: Record<LanguageCode, Partial<Record<TextKey, string>>> = {
  tr,
  en,
  de,
  es,
  it,
  ja,
  ko,
};

/** Labels of the top bar's language menu. */
export const topBarLanguageLabels: Record<LanguageCode, string> = Object.fromEntries(
  languages.map((l) => [l.code, `${l.flag} ${l.name}`]),
) as Record<LanguageCode, string>;

/** Labels of the settings screen's language menu, which names the English variant. */
export const settingsLanguageLabels: Record<LanguageCode, string> = {
  ...topBarLanguageLabels,
  en: "🇺🇸 English (US)",
};

export const languageMenuTooltip = "Change Interface Language / Arayüz Dili Değiştir";

export function isLanguage(code: unknown): code is LanguageCode {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(catalogue, code);
}

function textIn(code: LanguageCode, key: string): string | undefined {
  const table = catalogue[code] as Record<string, string | undefined>;
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  return text ? text : undefined;
}

/** The chosen language's text, else English, else Turkish, else the key; empty counts as missing. */
export function lookup(language: LanguageCode, key: TextKey | (string & {})): string {
  return textIn(language, key) ?? textIn("en", key) ?? textIn("tr", key) ?? key;
}

/** As `lookup`, with `fallback` where no language holds a text for the key. */
export function lookupOr(language: LanguageCode, key: TextKey | (string & {}), fallback: string): string {
  const text = lookup(language, key);
  return text === key || text === "" ? fallback : text;
}

/** Puts a count or a number of seconds into the first "{n}" or "{s}" of a text. */
export function withNumber(text: string, placeholder: "n" | "s", value: number): string {
  return text.replace(`{${placeholder}}`, String(value));
}

export function storedLanguage(): LanguageCode {
  const code = readText(storageKeys.language);
  return isLanguage(code) ? code : startLanguage;
}

export function storeLanguage(code: LanguageCode): void {
  writeText(storageKeys.language, code);
}
