import { bridge, type ShellEventEnvelope } from './globals';

export type Args = Record<string, unknown>;

/** Soft call: null without the bridge or on failure (warning names the command). */
export async function softCall<T = unknown>(cmd: string, args?: Args): Promise<T | null> {
  const b = bridge();
  if (!b) return null;
  try {
    return (await b.core.invoke(cmd, args ?? {})) as T;
  } catch (err) {
    console.warn(`[desktop] ${cmd} failed:`, err);
    return null;
  }
}

/** Hard call: fails without the bridge; rejections reach the caller. */
export async function hardCall<T = unknown>(cmd: string, args?: Args): Promise<T> {
  const b = bridge();
  if (!b) throw new Error(`${cmd}: not a desktop build`);
  return (await b.core.invoke(cmd, args ?? {})) as T;
}

/** Direct call: the raw command-call function, or null so the caller takes its browser route. */
export function directInvoke(): ((cmd: string, args?: Args) => Promise<unknown>) | null {
  const b = bridge();
  if (!b) return null;
  return (cmd, args) => b.core.invoke(cmd, args ?? {});
}

/** The text of a failure as the shell sent it (the bridge rejects with a plain string). */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

/**
 * Subscribe to a shell event. The returned function unsubscribes; when it is
 * called before the subscription settled, the unsubscribe happens as soon as it does.
 */
export function listenShell(
  name: string,
  handler: (payload: unknown) => void,
  onError?: (err: unknown) => void,
): () => void {
  const b = bridge();
  if (!b || !b.event) return () => {};
  let off: (() => void) | null = null;
  let cancelled = false;
  b.event
    .listen(name, (e: ShellEventEnvelope) => {
      if (!cancelled) handler(e ? e.payload : undefined);
    })
    .then(
      (un) => {
        if (cancelled) un();
        else off = un;
      },
      (err) => {
        if (onError) onError(err);
        else console.warn(`[desktop] listen ${name} failed:`, err);
      },
    );
  return () => {
    cancelled = true;
    if (off) {
      const f = off;
      off = null;
      f();
    }
  };
}

/** The application's version: the bridge's version query, else "app_version". */
export async function appVersion(): Promise<string | null> {
  const b = bridge();
  if (b?.app) {
    try {
      const v = await b.app.getVersion();
      if (typeof v === 'string' && v !== '') return v;
    } catch {
      /* fall through to the command */
    }
  }
  const v = await softCall<string>('app_version');
  return typeof v === 'string' && v !== '' ? v : null;
}
