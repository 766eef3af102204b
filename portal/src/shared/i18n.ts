import { TEXTS } from './texts';

export const LANGS = ['zh', 'en', 'zh-TW', 'ja', 'ko', 'es'] as const;
export type Lang = (typeof LANGS)[number];

export const LOCALE: Record<Lang, string> = {
  zh: 'zh-CN',
  en: 'en-US',
  'zh-TW': 'zh-TW',
  ja: 'ja-JP',
  ko: 'ko-KR',
  es: 'es-ES',
};

export function isLang(v: unknown): v is Lang {
  return typeof v === 'string' && (LANGS as readonly string[]).includes(v);
}

/** Maps one browser language tag to an interface language, or null. */
export function langFromTag(tag: string): Lang | null {
  const parts = tag.toLowerCase().replace(/_/g, '-').split('-');
  switch (parts[0]) {
    case 'zh':
      return parts.slice(1).some((p) => p === 'hant' || p === 'tw' || p === 'hk' || p === 'mo') ? 'zh-TW' : 'zh';
    case 'en':
      return 'en';
    case 'ja':
      return 'ja';
    case 'ko':
      return 'ko';
    case 'es':
      return 'es';
    default:
      return null;
  }
}

export function pickLang(stored: string | null, preferred: readonly string[]): Lang {
  if (isLang(stored)) return stored;
  for (const tag of preferred) {
    const l = langFromTag(tag);
    if (l) return l;
  }
  return 'en';
}

export type Vars = Record<string, string | number>;

/** Looks a key up; a missing key shows the key itself. */
export function translate(lang: Lang, key: string, vars?: Vars): string {
  const text = TEXTS[lang][key];
  if (text === undefined) return key;
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
}
