import { hubUrl } from './hub-address';

export class HubError extends Error {
  constructor(message: string, readonly status?: number, readonly code?: string) {
    super(message);
  }
}

export type AccountFailureHandler = (status: number | undefined, code: string | undefined) => void;

let accountFailureHandler: AccountFailureHandler | null = null;

/** A page that wants to sign the user out on a dead account registers here. */
export function setAccountFailureHandler(h: AccountFailureHandler | null): void {
  accountFailureHandler = h;
}

export interface HubRequestOptions {
  method?: string;
  token?: string;
  body?: unknown;
  fetchImpl?: typeof fetch;
  random?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

const TRY_TIMEOUT_MS = 30_000;
const ACCOUNT_CODES = new Set(['unauthorized', 'account_disabled', 'account_deleted']);

function timeoutSignal(): AbortSignal | undefined {
  return typeof AbortSignal !== 'undefined' && 'timeout' in AbortSignal ? AbortSignal.timeout(TRY_TIMEOUT_MS) : undefined;
}

async function once(url: string, path: string, o: HubRequestOptions): Promise<unknown> {
  const headers: Record<string, string> = {};
  if (o.body !== undefined) headers['Content-Type'] = 'application/json';
  if (o.token) headers['Authorization'] = `Bearer ${o.token}`;
  const f = o.fetchImpl ?? fetch;
  let res: Response;
  try {
    res = await f(url, {
      method: o.method ?? 'GET',
      headers,
      body: o.body === undefined ? undefined : JSON.stringify(o.body),
      signal: timeoutSignal(),
    });
  } catch (e) {
    throw new HubError((e as Error)?.message ?? String(e));
  }
  const text = await res.text();
  let env: unknown = null;
  if (text !== '') {
    try {
      env = JSON.parse(text);
    } catch {
      throw new HubError(`Hub 响应非法（HTTP ${res.status}）`);
    }
  }
  const envelope = (env && typeof env === 'object' ? env : {}) as { data?: unknown; error?: { code?: unknown; message?: unknown } };
  if (!res.ok) {
    const msg = typeof envelope.error?.message === 'string' ? envelope.error.message : `HTTP ${res.status}`;
    const code = typeof envelope.error?.code === 'string' ? envelope.error.code : undefined;
    if (accountFailureHandler && !path.startsWith('/api/hub/auth/') && (res.status === 401 || (code && ACCOUNT_CODES.has(code)))) {
      accountFailureHandler(res.status, code);
    }
    throw new HubError(msg, res.status, code);
  }
  return envelope.data;
}

/**
 * One hub request through the routed base; GETs are retried on network and server failures.
 * Each try is routed anew: the keys may have left the server meanwhile.
 */
export async function hubRequest<T = unknown>(base: string, path: string, o: HubRequestOptions = {}): Promise<T> {
  const tries = (o.method ?? 'GET') === 'GET' ? 3 : 1;
  const random = o.random ?? Math.random;
  const sleep = o.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  for (let i = 0; ; i++) {
    try {
      return (await once(hubUrl(base, path), path, o)) as T;
    } catch (e) {
      const err = e as HubError;
      const retryable = err.status === undefined || err.status >= 500;
      if (!retryable || i + 1 >= tries) throw err;
      await sleep(300 * 2 ** i + Math.floor(random() * 201));
    }
  }
}
