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

let currentEndpoint: (() => string | null) | null = null;

/**
 * Hub requests go through the local server named by `endpoint`, asked at each request: the one
 * the page may reach when the request is sent, or none (then straight to the hub base).
 */
export function followHubRewrite(endpoint: () => string | null): void {
  currentEndpoint = endpoint;
}

export function hubRewriteEndpoint(): string | null {
  return currentEndpoint === null ? null : currentEndpoint();
}

/** The address actually used for a hub base, now. */
export function hubAddress(base: string): string {
  const endpoint = hubRewriteEndpoint();
  return endpoint === null ? stripOneSlash(base) : rewriteHubBase(base, endpoint);
}

export function hubUrl(base: string, apiPath: string): string {
  return hubAddress(base) + apiPath;
}
