import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { isLang, LOCALE, pickLang, translate, type Lang, type Vars } from './i18n';
import { getItem, KEYS, setItem } from './storage';

interface LangState {
  lang: Lang;
  setLang(l: Lang): void;
}

const LangContext = createContext<LangState>({ lang: 'en', setLang: () => {} });

export function initialLang(): Lang {
  return pickLang(getItem(KEYS.lang), typeof navigator === 'undefined' ? [] : (navigator.languages ?? [navigator.language]));
}

/** Follows the stored language (also when another page changes it); sets the document language and title. */
export function I18nProvider({ titleKey, children }: { titleKey?: string; children: ComponentChildren }) {
  const [lang, setLangState] = useState<Lang>(initialLang);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === KEYS.lang && isLang(e.newValue)) setLangState(e.newValue);
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  useEffect(() => {
    document.documentElement.lang = LOCALE[lang];
    if (titleKey) document.title = translate(lang, titleKey);
  }, [lang, titleKey]);
  const setLang = (l: Lang) => {
    setItem(KEYS.lang, l);
    setLangState(l);
  };
  return <LangContext.Provider value={{ lang, setLang }}>{children}</LangContext.Provider>;
}

export type TFn = (key: string, vars?: Vars) => string;

export function useT(): TFn {
  const { lang } = useContext(LangContext);
  return (key, vars) => translate(lang, key, vars);
}

export function useLang(): LangState {
  return useContext(LangContext);
}
