import { stripOneSlash } from './node-access';

/** The maker's cloud hub, used in desktop mode unless the user signs in elsewhere. */
export const DEFAULT_HUB_BASE = 'https://hub.corvane.example';

export function base64UrlNoPad(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function rewriteHubBase(base: string, endpoint: string): string {
  const b = stripOneSlash(base);
  if (!/^https?:\/\//i.test(b) || b === endpoint || b.startsWith(endpoint + '/')) return b;
  return `${endpoint}/hub-proxy/${base64UrlNoPad(b)}`;
}

let installedEndpoint: string | null = null;

/** Installed once at page start; later changes of the globals do not move it. */
export function installHubRewrite(endpoint: string): void {
  if (installedEndpoint === null) installedEndpoint = endpoint;
}

export function hubRewriteEndpoint(): string | null {
  return installedEndpoint;
}

/** The address actually used for a hub base. */
export function hubAddress(base: string): string {
  return installedEndpoint === null ? stripOneSlash(base) : rewriteHubBase(base, installedEndpoint);
}

export function hubUrl(base: string, apiPath: string): string {
  return hubAddress(base) + apiPath;
}
