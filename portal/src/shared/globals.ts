// The page globals the shell's init script sets before any page script runs,
// and the command bridge it exposes.

export interface ShellEventEnvelope {
  event: string;
  payload: unknown;
}

export interface ShellBridge {
  core: { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };
  event?: {
    listen(name: string, handler: (e: ShellEventEnvelope) => void): Promise<() => void>;
  };
  app?: { getVersion(): Promise<string> };
}

export interface CvGlobals {
  __CV_HTTP__?: string;
  __CV_API_KEY__?: string;
  __CV_ADMIN_KEY__?: string;
  __CV_MODE__?: string;
  __CV_PLATFORM__?: string;
  __CV_NODE_ID__?: string;
  __CV_SHELL__?: ShellBridge;
}

declare global {
  interface Window extends CvGlobals {}
}

export function pageGlobals(): CvGlobals {
  return (typeof window === 'undefined' ? (globalThis as CvGlobals) : window) as CvGlobals;
}

export function bridge(): ShellBridge | null {
  const b = pageGlobals().__CV_SHELL__;
  return b && b.core && typeof b.core.invoke === 'function' ? b : null;
}

export function hasBridge(): boolean {
  return bridge() !== null;
}

export function nonEmpty(v: unknown): v is string {
  return typeof v === 'string' && v !== '';
}
