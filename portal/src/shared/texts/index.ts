import { BUBBLE_TEXTS } from './bubble';
import { CONSOLE_TEXTS } from './console';

type Lang = 'zh' | 'en' | 'zh-TW' | 'ja' | 'ko' | 'es';
const ORDER: Lang[] = ['zh', 'en', 'zh-TW', 'ja', 'ko', 'es'];

function build(): Record<Lang, Record<string, string>> {
  const out = { zh: {}, en: {}, 'zh-TW': {}, ja: {}, ko: {}, es: {} } as Record<Lang, Record<string, string>>;
  for (const table of [BUBBLE_TEXTS, CONSOLE_TEXTS]) {
    for (const [key, row] of Object.entries(table)) {
      ORDER.forEach((lang, i) => {
        out[lang][key] = row[i];
      });
    }
  }
  return out;
}

export const TEXTS = build();
