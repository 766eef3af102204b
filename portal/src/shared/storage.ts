export const KEYS = {
  attentionMuted: 'corvane.attention.muted',
  debug: 'corvane.debug',
  updateSnoozed: 'corvane.update.snoozed',
  updateInstalled: 'corvane.update.installed',
  theme: 'corvane.portal.theme',
  lang: 'corvane.portal.lang',
  avatar: 'corvane.portal.avatar',
  account: 'corvane.portal.account',
  token: 'corvane.portal.token',
  hintDismissed: 'corvane.hintDismissed:',
} as const;

export function getItem(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function setItem(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage full or blocked: the feature falls back to its default */
  }
}

export function removeItem(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}

/** List first, then remove: removing while walking the indexes would skip keys. */
export function clearCorvaneKeys(): void {
  const keys: string[] = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k !== null && k.startsWith('corvane.')) keys.push(k);
    }
  } catch {
    return;
  }
  for (const k of keys) removeItem(k);
}

export interface HubAccount {
  baseUrl: string;
  token: string;
  account?: unknown;
}

/** The stored hub login, else a bare token with the default base, else null. */
export function readHubAccount(defaultBase: string): HubAccount | null {
  const raw = getItem(KEYS.account);
  if (raw) {
    try {
      const v = JSON.parse(raw) as Record<string, unknown>;
      if (v && typeof v.baseUrl === 'string' && typeof v.token === 'string' && v.baseUrl && v.token) {
        const baseUrl = v.baseUrl.endsWith('/') ? v.baseUrl.slice(0, -1) : v.baseUrl;
        return { baseUrl, token: v.token, account: v.account };
      }
    } catch {
      /* unreadable: counts as absent */
    }
  }
  const token = getItem(KEYS.token);
  if (token) return { baseUrl: defaultBase, token };
  return null;
}

export function readAvatar(): string | null {
  const v = getItem(KEYS.avatar);
  return v && v.startsWith('data:image/') ? v : null;
}
