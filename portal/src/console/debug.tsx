import { useEffect, useState } from 'preact/hooks';
import { errorText, hardCall, softCall } from '../shared/bridge';
import { hasBridge, pageGlobals } from '../shared/globals';
import { useT } from '../shared/i18n-context';
import { resetReloadPath } from '../shared/router';
import { clearCorvaneKeys } from '../shared/storage';
import { Dialog } from './ui';

interface ResetResult {
  http: string;
  adminKey: string;
  tenantKey: string;
}

/** Applies a finished reset and reloads from the origin's root. */
export function applyReset(r: ResetResult): void {
  clearCorvaneKeys();
  const g = pageGlobals();
  g.__CV_HTTP__ = r.http;
  g.__CV_ADMIN_KEY__ = r.adminKey;
  g.__CV_API_KEY__ = r.tenantKey;
  g.__CV_MODE__ = 'desktop';
  location.replace(resetReloadPath(location.pathname));
}

export function DebugTools({ onClose }: { onClose(): void }) {
  const t = useT();
  const bridged = hasBridge();
  const [info, setInfo] = useState<Record<string, unknown> | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void softCall<Record<string, unknown>>('debug_info').then((d) => setInfo(d && typeof d === 'object' ? d : null));
  }, []);

  const show = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const version = show(info?.version);

  const reset = async () => {
    setResetting(true);
    setError(null);
    try {
      const r = await hardCall<ResetResult>('reset_node_data');
      applyReset(r);
    } catch (err) {
      setError(errorText(err));
      setResetting(false);
    }
  };

  return (
    <Dialog title={t('debug.title')} onClose={resetting ? undefined : onClose} testId="debug-tools">
      <table class="cv-kv">
        <tbody>
          <tr>
            <th>{t('debug.version')}</th>
            <td data-testid="debug-version">{version ? `v${version}` : '—'}</td>
          </tr>
          <tr>
            <th>{t('debug.dataDir')}</th>
            <td data-testid="debug-datadir">{show(info?.dataDir) ?? '—'}</td>
          </tr>
          <tr>
            <th>{t('debug.workspace')}</th>
            <td data-testid="debug-workspace">{show(info?.workspace) ?? '—'}</td>
          </tr>
        </tbody>
      </table>
      {!bridged && <p class="cv-hint">{t('debug.desktopOnly')}</p>}
      <button type="button" class="cv-btn danger" disabled={resetting || !bridged} onClick={() => setConfirming(true)} data-testid="debug-reset">
        {resetting ? t('debug.resetting') : t('debug.reset')}
      </button>
      {confirming && (
        <Dialog title={t('debug.resetTitle')} danger onClose={resetting ? undefined : () => setConfirming(false)} testId="reset-confirm">
          <p>{t('debug.resetConfirm')}</p>
          <p class="cv-hint">{t('debug.resetDesc')}</p>
          <p class="cv-hint">{t('debug.resetKeeps')}</p>
          {error !== null && (
            <p class="cv-error" data-testid="reset-error">
              {error}
            </p>
          )}
          <div class="cv-dialog-foot">
            <button type="button" class="cv-btn" disabled={resetting} onClick={() => setConfirming(false)}>
              {t('common.cancel')}
            </button>
            <button type="button" class="cv-btn danger" disabled={resetting} onClick={() => void reset()} data-testid="reset-go">
              {resetting ? t('debug.resetting') : t('debug.reset')}
            </button>
          </div>
        </Dialog>
      )}
    </Dialog>
  );
}
