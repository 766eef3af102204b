import { getItem, KEYS } from './storage';

export interface UpdateInfo {
  version: string;
  notes: string;
}

export interface UpdateProgress {
  version: string;
  phase: string;
  downloaded: number;
  total: number | null;
}

export const FIRST_CHECK_MS = 30_000;
export const CHECK_PERIOD_MS = 21_600_000;
export const SNOOZE_MS = 86_400_000;

export function isUpdateInfo(v: unknown): v is UpdateInfo {
  return !!v && typeof v === 'object' && typeof (v as UpdateInfo).version === 'string';
}

export function isProgress(v: unknown): v is UpdateProgress {
  return !!v && typeof v === 'object' && !Array.isArray(v) && typeof (v as UpdateProgress).version === 'string';
}

/** n / 1024 rounded half up, grouped by threes, " KB". */
export function kb(n: number): string {
  const k = Math.floor(n / 1024 + 0.5);
  return `${String(k).replace(/\B(?=(\d{3})+(?!\d))/g, ',')} KB`;
}

export interface ProgressView {
  failed: boolean;
  labelKey: string;
  vars: Record<string, string>;
  percent: number | null;
  indeterminate: boolean;
}

export function progressView(p: UpdateProgress): ProgressView {
  if (p.phase === 'failed') return { failed: true, labelKey: 'update.downloadFailed', vars: {}, percent: null, indeterminate: false };
  const downloaded = Number(p.downloaded) || 0;
  const total = typeof p.total === 'number' ? p.total : 0;
  const percent = total > 0 ? Math.min(100, Math.floor((downloaded / total) * 100)) : null;
  let labelKey: string;
  let vars: Record<string, string> = {};
  if (p.phase === 'installing') labelKey = 'update.installingPhase';
  else if (p.phase === 'downloaded') {
    labelKey = 'update.downloaded';
    vars = { size: kb(total > 0 ? total : downloaded) };
  } else if (total > 0) {
    labelKey = 'update.downloading';
    vars = { got: kb(downloaded), total: kb(total) };
  } else {
    labelKey = 'update.downloadingUnknown';
    vars = { got: kb(downloaded) };
  }
  return { failed: false, labelKey, vars, percent, indeterminate: p.phase === 'installing' || percent === null };
}

/** Whether the stored postponement covers this version at this moment. */
export function snoozeCovers(version: string, now: number, raw: string | null = getItem(KEYS.updateSnoozed)): boolean {
  if (!raw) return false;
  try {
    const v = JSON.parse(raw) as { version?: unknown; until?: unknown };
    return !!v && typeof v === 'object' && v.version === version && typeof v.until === 'number' && v.until > now;
  } catch {
    return false;
  }
}
