import { render } from 'preact';
import '../shared/desktop';
import { getItem, KEYS } from '../shared/storage';
import { BubbleApp } from './BubbleApp';
import { I18nProvider } from './i18n';
import './bubble.css';

function applyTheme(): void {
  const stored = getItem(KEYS.theme);
  const dark =
    stored === 'dark' ? true : stored === 'light' ? false : typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  document.documentElement.classList.add(dark ? 'theme-dark' : 'theme-light');
}

function followVisibility(): void {
  const sync = () => document.documentElement.classList.toggle('bubble-anim-paused', document.hidden);
  sync();
  document.addEventListener('visibilitychange', sync);
}

applyTheme();
followVisibility();
render(
  <I18nProvider titleKey="bubble.windowTitle">
    <BubbleApp />
  </I18nProvider>,
  document.getElementById('app')!,
);
