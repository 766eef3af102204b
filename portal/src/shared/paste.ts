import { directInvoke, errorText } from './bridge';

export const MAX_PASTE_BYTES = 10_485_760;

export interface PlanFile {
  path: string;
  size: number;
  abs: string;
}

export interface PastePlan {
  files: PlanFile[];
  dirs: string[];
  skipped: number;
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Builds the plan from the files the file manager copied; null when there is none. */
export async function buildPastePlan(invoke: Invoke | null = directInvoke()): Promise<PastePlan | null> {
  if (!invoke) return null;
  let paths: string[] = [];
  try {
    const got = await invoke('clipboard_paths');
    paths = Array.isArray(got) ? got.map((p) => String(p)) : [];
  } catch (err) {
    console.warn('[desktop] 读取剪贴板文件失败:', err);
    paths = [];
  }
  if (paths.length === 0) return null;
  const scan = (await invoke('scan_local_paths', { paths })) as Record<string, unknown> | null;
  const rawFiles = scan && Array.isArray(scan.files) ? (scan.files as Array<Record<string, unknown>>) : [];
  const dirs = scan && Array.isArray(scan.dirs) ? (scan.dirs as unknown[]).map(String) : [];
  const skipped = scan && typeof scan.skipped === 'number' ? scan.skipped : 0;
  const files = rawFiles.map((f) => ({ path: String(f.path), size: Number(f.size) || 0, abs: String(f.abs) }));
  if (files.length === 0 && dirs.length === 0) return null;
  return { files, dirs, skipped };
}

export async function readPlannedFile(file: PlanFile, invoke: Invoke | null = directInvoke()): Promise<string> {
  if (!invoke) throw new Error('当前不在桌面端，无法读取本机文件');
  const b64 = await invoke('read_local_file', { path: file.abs });
  if (typeof b64 !== 'string') throw new Error('读取本机文件失败');
  return b64;
}

export interface UploadTarget {
  writeFile(relPath: string, base64: string): Promise<void>;
  makeDir(relPath: string): Promise<void>;
}

export interface UploadReport {
  written: string[];
  tooLarge: string[];
  failed: Array<{ path: string; error: string }>;
}

export async function uploadPlan(
  plan: PastePlan,
  target: UploadTarget,
  rename: (path: string) => string = (p) => p,
  invoke: Invoke | null = directInvoke(),
): Promise<UploadReport> {
  const report: UploadReport = { written: [], tooLarge: [], failed: [] };
  for (const f of plan.files) {
    const dest = rename(f.path);
    if (f.size > MAX_PASTE_BYTES) {
      report.tooLarge.push(dest);
      continue;
    }
    try {
      const b64 = await readPlannedFile(f, invoke);
      await target.writeFile(dest, b64);
      report.written.push(dest);
    } catch (err) {
      report.failed.push({ path: dest, error: errorText(err) });
    }
  }
  for (const d of plan.dirs) {
    try {
      await target.makeDir(rename(d));
    } catch (err) {
      report.failed.push({ path: rename(d), error: errorText(err) });
    }
  }
  return report;
}

/** A clipboard that carries no file objects but says it holds files (file manager copies). */
export function clipboardAnnouncesFiles(types: readonly string[], uriList: string, fileCount: number): boolean {
  if (fileCount > 0) return false;
  if (types.includes('Files')) return true;
  return uriList.split(/\r?\n/).some((l) => l.trim().toLowerCase().startsWith('file:'));
}

/** "-2", "-3" ... before the extension of a top-level name that already exists. */
export function uniqueTopName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let i = 2; ; i++) {
    const candidate = `${stem}-${i}${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}
