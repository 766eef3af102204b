import { useEffect, useRef, useState } from 'preact/hooks';
import { appVersion, errorText, hardCall, listenShell, softCall } from '../shared/bridge';
import { hasBridge } from '../shared/globals';
import { useT } from '../shared/i18n-context';
import { getItem, KEYS, removeItem, setItem } from '../shared/storage';
import {
  CHECK_PERIOD_MS,
  FIRST_CHECK_MS,
  isProgress,
  isUpdateInfo,
  progressView,
  snoozeCovers,
  SNOOZE_MS,
  type UpdateInfo,
  type UpdateProgress,
} from '../shared/update-logic';
import { Dialog, ProgressBar } from './ui';

export function storeSnooze(version: string): void {
  setItem(KEYS.updateSnoozed, JSON.stringify({ version, until: Date.now() + SNOOZE_MS }));
}

export function ProgressDisplay({ p }: { p: UpdateProgress }) {
  const t = useT();
  const v = progressView(p);
  if (v.failed) return <div class="cv-update-progress is-failed">{t('update.downloadFailed')}</div>;
  return (
    <div class="cv-update-progress">
      <div class="cv-update-progress-label">
        <span>{t(v.labelKey, v.vars)}</span>
        {!v.indeterminate && v.percent !== null && <span class="cv-update-percent">{v.percent}%</span>}
      </div>
      <ProgressBar percent={v.percent} indeterminate={v.indeterminate} />
    </div>
  );
}

function startDownload(): void {
  hardCall('download_update').catch(() => {});
}

/** The update dialog: automatic and manual checks, announcement, postponement, installation. */
export function UpdateDialog() {
  const t = useT();
  const bridged = useRef(hasBridge()).current;
  const [note] = useState<string | null>(() => {
    const v = getItem(KEYS.updateInstalled);
    removeItem(KEYS.updateInstalled);
    return v ? v : null;
  });
  const [noteOpen, setNoteOpen] = useState(note !== null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [failed, setFailed] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const [installing, setInstalling] = useState(false);
  const lastAnnounced = useRef<string | null>(null);

  const announce = (info: UpdateInfo) => {
    startDownload();
    setFailed(false);
    setUpToDate(false);
    setProgress(null);
    setUpdate(info);
  };

  useEffect(() => {
    if (!bridged) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const autoCheck = async () => {
      timer = null;
      try {
        const info = await hardCall('check_for_update');
        if (gone) return;
        if (isUpdateInfo(info) && info.version !== lastAnnounced.current && !snoozeCovers(info.version, Date.now())) {
          lastAnnounced.current = info.version;
          announce(info);
        }
      } catch (err) {
        if (gone) return;
        console.warn('[update] 自动检查失败：' + errorText(err));
      }
      if (!gone) timer = setTimeout(autoCheck, CHECK_PERIOD_MS);
    };
    timer = setTimeout(autoCheck, FIRST_CHECK_MS);
    const offCheck = listenShell('cv://check-update', async () => {
      try {
        const info = await hardCall('check_for_update');
        if (gone) return;
        if (isUpdateInfo(info)) announce(info);
        else setUpToDate(true);
      } catch (err) {
        if (gone) return;
        console.warn('[update] 手动检查失败:', err);
        setUpToDate(false);
        setFailed(true);
      }
    });
    const offProgress = listenShell('cv://update-progress', (p) => {
      if (isProgress(p)) setProgress(p);
    });
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
      offCheck();
      offProgress();
    };
  }, []);

  if (!bridged) return null;

  const matching = update && progress && progress.version === update.version ? progress : null;

  const later = () => {
    if (update) storeSnooze(update.version);
    setUpdate(null);
    setProgress(null);
    void softCall('clear_pending_update');
  };

  const installNow = async () => {
    setInstalling(true);
    setFailed(false);
    let target = update?.version ?? '';
    if (!target) target = (await appVersion()) ?? '';
    if (target) setItem(KEYS.updateInstalled, target);
    try {
      await hardCall('install_update');
    } catch (err) {
      console.warn('[update] 安装失败:', err);
      removeItem(KEYS.updateInstalled);
      setFailed(true);
      setProgress(null);
      setInstalling(false);
    }
  };

  if (installing) {
    return (
      <Dialog title={t('update.title')} testId="update-dialog">
        {!(matching && matching.phase === 'downloading') && <p class="cv-hint">{t('update.installingHint')}</p>}
        {matching && <ProgressDisplay p={matching} />}
      </Dialog>
    );
  }
  if (noteOpen && note) {
    return (
      <Dialog title={t('update.doneTitle')} onClose={() => setNoteOpen(false)} testId="update-done">
        <p>{t('update.doneDesc', { v: note })}</p>
        <div class="cv-dialog-foot">
          <button type="button" class="cv-btn primary" onClick={() => setNoteOpen(false)}>
            {t('update.doneOk')}
          </button>
        </div>
      </Dialog>
    );
  }
  if (upToDate) {
    return (
      <Dialog title={t('update.title')} onClose={() => setUpToDate(false)} testId="update-uptodate">
        <p>{t('desktop.upToDate')}</p>
        <div class="cv-dialog-foot">
          <button type="button" class="cv-btn primary" onClick={() => setUpToDate(false)}>
            {t('update.doneOk')}
          </button>
        </div>
      </Dialog>
    );
  }
  if (update) {
    return (
      <Dialog title={t('update.title')} onClose={later} testId="update-dialog">
        <p>{t('update.desc', { v: update.version })}</p>
        {update.notes !== '' && typeof update.notes === 'string' && <pre class="cv-notes">{update.notes}</pre>}
        {matching && <ProgressDisplay p={matching} />}
        {failed && <p class="cv-error">{t('update.failed')}</p>}
        <div class="cv-dialog-foot">
          <button type="button" class="cv-btn" onClick={later}>
            {t('update.later')}
          </button>
          <button type="button" class="cv-btn primary" onClick={() => void installNow()}>
            {t('update.now')}
          </button>
        </div>
      </Dialog>
    );
  }
  return null;
}

interface DebugInfo {
  version?: string;
  dataDir?: string;
  workspace?: string;
  legacyInstalls?: unknown[];
  pendingUpdate?: { version?: string } | null;
}

/** The About part of the account menu's desktop section. */
export function AboutSection() {
  const t = useT();
  const [version, setVersion] = useState<string | null>(null);
  const [info, setInfo] = useState<DebugInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState<'none' | 'upToDate' | 'failed' | 'available'>('none');
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [updating, setUpdating] = useState(false);
  const [updateFailed, setUpdateFailed] = useState(false);

  useEffect(() => {
    let gone = false;
    void appVersion().then((v) => !gone && setVersion(v));
    void softCall<DebugInfo>('debug_info').then((d) => !gone && setInfo(d && typeof d === 'object' ? d : null));
    const off = listenShell('cv://update-progress', (p) => {
      if (isProgress(p)) setProgress(p);
    });
    return () => {
      gone = true;
      off();
    };
  }, []);

  const check = async () => {
    setChecking(true);
    try {
      const r = await hardCall('check_for_update');
      if (isUpdateInfo(r)) {
        setUpdate(r);
        setStatus('available');
        setUpdateFailed(false);
        startDownload();
      } else {
        setUpdate(null);
        setStatus('upToDate');
      }
    } catch {
      setStatus('failed');
    } finally {
      setChecking(false);
    }
  };

  const later = () => {
    if (update) storeSnooze(update.version);
    setUpdate(null);
    setStatus('upToDate');
    void softCall('clear_pending_update');
  };

  const restart = async () => {
    setUpdating(true);
    try {
      await hardCall('install_update');
    } catch {
      setUpdateFailed(true);
      setProgress(null);
    } finally {
      setUpdating(false);
    }
  };

  const pending = info?.pendingUpdate;
  const legacy = Array.isArray(info?.legacyInstalls) ? info!.legacyInstalls : [];
  const matching = update && progress && progress.version === update.version ? progress : null;
  return (
    <div class="cv-about" data-testid="about">
      {version && <div class="cv-about-version">{t('about.version', { v: version })}</div>}
      {pending && (
        <div class="cv-alert" data-testid="alert-not-applied">
          {t('desktop.updateNotApplied', { cur: String(info?.version ?? ''), want: String(pending.version ?? '') })}
        </div>
      )}
      {legacy.length > 0 && (
        <div class="cv-alert" data-testid="alert-legacy">
          {t('desktop.legacyInstall', { dir: String(legacy[0]) })}
        </div>
      )}
      <button type="button" class="cv-btn" disabled={checking} onClick={() => void check()}>
        {checking ? t('desktop.checking') : t('desktop.checkUpdate')}
      </button>
      {status === 'upToDate' && <div class="cv-about-status">{t('desktop.upToDate')}</div>}
      {status === 'failed' && <div class="cv-about-status cv-error">{t('desktop.checkFailed')}</div>}
      {status === 'available' && update && (
        <div class="cv-about-update">
          <div>{t('desktop.updateAvailable', { v: update.version })}</div>
          {matching && <ProgressDisplay p={matching} />}
          {updateFailed && <div class="cv-error">{t('desktop.updateFailed')}</div>}
          <button type="button" class="cv-btn" onClick={later}>
            {t('desktop.later')}
          </button>
          <button type="button" class="cv-btn primary" disabled={updating} onClick={() => void restart()}>
            {updating ? t('desktop.updating') : t('desktop.restartUpdate')}
          </button>
        </div>
      )}
    </div>
  );
}
