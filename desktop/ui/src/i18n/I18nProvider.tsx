import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import {
  isLanguage,
  lookup,
  lookupOr,
  storeLanguage,
  storedLanguage,
  type LanguageCode,
} from "./catalogue";
import type { TextKey } from "./keys";

export interface I18n {
  language: LanguageCode;
  /** Ignored for a code the catalogue lacks; otherwise stored and shown at once. */
  setLanguage(code: string): void;
  t(key: TextKey): string;
  tOr(key: TextKey | (string & {}), fallback: string): string;
}

const I18nContext = createContext<I18n | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const [language, setCurrent] = useState<LanguageCode>(storedLanguage);
  const setLanguage = useCallback((code: string) => {
    if (!isLanguage(code)) return;
    storeLanguage(code);
    setCurrent(code);
  }, []);
  const value = useMemo<I18n>(
    () => ({
      language,
      setLanguage,
      t: (key) => lookup(language, key),
      tOr: (key, fallback) => lookupOr(language, key, fallback),
    }),
    [language, setLanguage],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n outside I18nProvider");
  return value;
}
