import { useEffect, useRef, useState } from 'preact/hooks';
import { appVersion, softCall } from '../shared/bridge';
import { dragRegion } from '../shared/desktop';
import { hasBridge } from '../shared/globals';
import { LANGS, type Lang } from '../shared/i18n';
import { useLang, useT } from '../shared/i18n-context';
import { useNodeAccess } from '../shared/useNodeAccess';
import { navigate } from '../shared/router';
import { getItem, KEYS, removeItem, setItem } from '../shared/storage';
import { ACCOUNT_EVENT } from '../shared/useHubAccount';
import { useHub } from './hub';
import { AboutSection } from './update';
import { Switch } from './ui';

const DEBUG_TAPS = 5;
// A browser preview has no shell to ask for the version; the badge keeps its
// tap target there so the debug tools stay reachable.
const PREVIEW_VERSION = '—';
const TAP_WINDOW_MS = 2_000;
const LANG_NAMES: Record<Lang, string> = { zh: '简体中文', en: 'English', 'zh-TW': '繁體中文', ja: '日本語', ko: '한국어', es: 'Español' };

export function VersionBadge({ onOpenDebug }: { onOpenDebug(): void }) {
  const [version, setVersion] = useState<string | null>(null);
  const taps = useRef<number[]>([]);
  useEffect(() => {
    if (!hasBridge()) setVersion(PREVIEW_VERSION);
    else void appVersion().then(setVersion);
  }, []);
  if (!version) return null;
  const tap = () => {
    if (getItem(KEYS.debug) === '1') return onOpenDebug();
    const now = Date.now();
    taps.current = [...taps.current.filter((t) => now - t < TAP_WINDOW_MS), now];
    if (taps.current.length >= DEBUG_TAPS) {
      taps.current = [];
      setItem(KEYS.debug, '1');
      onOpenDebug();
    }
  };
  return (
    <button type="button" class="cv-version" data-testid="version-badge" onClick={tap}>
      v{version}
    </button>
  );
}

function DesktopSection() {
  const t = useT();
  const [autostart, setAutostart] = useState(false);
  const [keepAwake, setKeepAwake] = useState(false);
  useEffect(() => {
    void Promise.all([softCall('get_autostart'), softCall('get_keep_awake')]).then(([a, k]) => {
      setAutostart(a === true);
      setKeepAwake(k === true);
    });
  }, []);
  return (
    <section class="cv-menu-section" data-testid="desktop-section">
      <h3>{t('desktop.menu')}</h3>
      <Switch
        label={t('desktop.autostart')}
        checked={autostart}
        testId="switch-autostart"
        onToggle={() => void softCall('set_autostart', { enabled: !autostart }).then((r) => setAutostart(r === true))}
      />
      <Switch
        label={t('desktop.keepAwake')}
        checked={keepAwake}
        testId="switch-keepawake"
        onToggle={() => void softCall('set_keep_awake', { enabled: !keepAwake }).then((r) => setKeepAwake(r === true))}
      />
      <AboutSection />
    </section>
  );
}

function SignIn({ onDone }: { onDone(): void }) {
  const t = useT();
  const [base, setBase] = useState('');
  const [token, setToken] = useState('');
  return (
    <form
      class="cv-signin"
      {...dragRegion()}
      onSubmit={(e) => {
        e.preventDefault();
        if (!token.trim()) return;
        const b = base.trim();
        if (b) setItem(KEYS.account, JSON.stringify({ baseUrl: b, token: token.trim(), account: null }));
        else {
          removeItem(KEYS.account);
          setItem(KEYS.token, token.trim());
        }
        window.dispatchEvent(new Event(ACCOUNT_EVENT));
        onDone();
      }}
    >
      <label>
        {t('account.hubBase')}
        <input name="hubBase" value={base} onInput={(e) => setBase((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label>
        {t('account.token')}
        <input name="hubToken" type="password" value={token} onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <button type="submit" class="cv-btn primary">
        {t('account.signIn')}
      </button>
    </form>
  );
}

function accountName(acc: unknown): string {
  if (acc && typeof acc === 'object') {
    const a = acc as Record<string, unknown>;
    for (const k of ['name', 'email', 'id']) if (typeof a[k] === 'string' && a[k]) return a[k] as string;
  }
  return '—';
}

const OPEN_SIGN_IN_EVENT = 'corvane:open-sign-in';

/** Opens the account menu at its sign-in form (used by the local page's linking action). */
export function openSignIn(): void {
  window.dispatchEvent(new Event(OPEN_SIGN_IN_EVENT));
}

export function AccountMenu({ onOpenDebug }: { onOpenDebug(): void }) {
  const t = useT();
  const { lang, setLang } = useLang();
  const hub = useHub();
  const [open, setOpen] = useState(false);
  const [muted, setMuted] = useState(getItem(KEYS.attentionMuted) === '1');
  const [theme, setTheme] = useState(getItem(KEYS.theme) ?? 'system');
  const debug = getItem(KEYS.debug) === '1';
  useEffect(() => {
    const show = () => setOpen(true);
    window.addEventListener(OPEN_SIGN_IN_EVENT, show);
    return () => window.removeEventListener(OPEN_SIGN_IN_EVENT, show);
  }, []);

  const signOut = () => {
    removeItem(KEYS.account);
    removeItem(KEYS.token);
    window.dispatchEvent(new Event(ACCOUNT_EVENT));
  };
  const chooseTheme = (v: string) => {
    if (v === 'system') removeItem(KEYS.theme);
    else setItem(KEYS.theme, v);
    setTheme(v);
    applyTheme();
  };

  return (
    <div class="cv-account">
      <button type="button" class="cv-btn" data-testid="account-button" onClick={() => setOpen(!open)}>
        {t('account.menu')}
      </button>
      {open && (
        <div class="cv-menu" data-testid="account-menu">
          <section class="cv-menu-section">
            {hub.account ? (
              <>
                <div data-testid="signed-in">{t('account.signedIn', { name: accountName(hub.account.account) })}</div>
                <button type="button" class="cv-btn" onClick={signOut}>
                  {t('account.signOut')}
                </button>
              </>
            ) : (
              <SignIn onDone={() => setOpen(false)} />
            )}
          </section>
          <section class="cv-menu-section">
            <Switch
              label={t('common.attention')}
              checked={!muted}
              testId="switch-attention"
              onToggle={() => {
                const next = !muted;
                setItem(KEYS.attentionMuted, next ? '1' : '0');
                setMuted(next);
              }}
            />
            <label class="cv-select">
              {t('account.theme')}
              <select value={theme} onChange={(e) => chooseTheme((e.currentTarget as HTMLSelectElement).value)}>
                <option value="system">{t('account.themeSystem')}</option>
                <option value="dark">{t('account.themeDark')}</option>
                <option value="light">{t('account.themeLight')}</option>
              </select>
            </label>
            <label class="cv-select">
              {t('account.language')}
              <select data-testid="lang-select" value={lang} onChange={(e) => setLang((e.currentTarget as HTMLSelectElement).value as Lang)}>
                {LANGS.map((l) => (
                  <option value={l}>{LANG_NAMES[l]}</option>
                ))}
              </select>
            </label>
          </section>
          {hasBridge() && <DesktopSection />}
          {debug && (
            <button type="button" class="cv-btn" data-testid="menu-debug" onClick={onOpenDebug}>
              {t('debug.title')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export function applyTheme(): void {
  const stored = getItem(KEYS.theme);
  const dark = stored === 'dark' ? true : stored === 'light' ? false : typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  document.documentElement.classList.toggle('theme-dark', dark);
  document.documentElement.classList.toggle('theme-light', !dark);
}

export function TopBar({ route, onOpenDebug }: { route: string; onOpenDebug(): void }) {
  const t = useT();
  const hasLocal = useNodeAccess() !== null;
  const drag = dragRegion();
  const item = (path: string, label: string) => (
    <a
      href={path}
      class={`cv-nav-item${route === path || route.startsWith(path + '/') ? ' is-active' : ''}`}
      onClick={(e) => {
        e.preventDefault();
        navigate(path);
      }}
    >
      {label}
    </a>
  );
  return (
    <header class="cv-topbar" {...drag}>
      <div class="cv-topbar-row" {...drag}>
        <div class="cv-brand" {...drag}>
          Corvane
        </div>
        <nav class="cv-nav" {...drag}>
          {item('/workspace', t('nav.workspace'))}
          {hasLocal && item('/local', t('local.title'))}
          {item('/help', t('nav.help'))}
        </nav>
        <div class="cv-user" {...drag}>
          <VersionBadge onOpenDebug={onOpenDebug} />
          <AccountMenu onOpenDebug={onOpenDebug} />
        </div>
        <div class="cv-topbar-extra" {...drag} />
      </div>
    </header>
  );
}
