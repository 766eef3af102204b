import { hasBridge, pageGlobals } from './globals';
import { followHubRewrite } from './hub-address';
import { localNodeAccess } from './node-access';
import { DEFAULT_HUB_BASE } from './hub-address';

function decideDesktop(): boolean {
  return pageGlobals().__CV_MODE__ === 'desktop' || hasBridge();
}

/** Decided once, when this module loads. */
export const DESKTOP_MODE: boolean = decideDesktop();

// The server the pages hold now, so a key taken also takes the hub's way through it.
if (DESKTOP_MODE) followHubRewrite(() => localNodeAccess()?.descriptor.endpoint ?? null);

export function defaultHubBase(): string {
  if (DESKTOP_MODE) return DEFAULT_HUB_BASE;
  return typeof location === 'undefined' ? DEFAULT_HUB_BASE : location.origin;
}

export function platformWord(platform: string | undefined, userAgent: string): string {
  if (platform) return platform;
  return userAgent.includes('Mac') ? 'macos' : '';
}

export function applyDesktopChrome(doc: Document): void {
  if (!DESKTOP_MODE) return;
  doc.title = 'Corvane';
  const root = doc.documentElement;
  root.classList.add('is-desktop');
  const word = platformWord(pageGlobals().__CV_PLATFORM__, navigator.userAgent);
  root.classList.toggle('is-macos', word === 'macos');
  root.classList.toggle('is-windows', word === 'windows');
}

/** Attributes that make an element a native window-drag region (desktop mode only). */
export function dragRegion(): Record<string, string> {
  return DESKTOP_MODE ? { 'data-cv-drag-region': '' } : {};
}
