import { localNodeAccess, nodeAccessKey, onNodeAccessChange, sameNodeAccess, type LocalNodeAccess } from './node-access';
import { BlockSplitter, parseNodeBlock, readTextChunks } from './sse';

export class NodeError extends Error {
  constructor(message: string, readonly status?: number, readonly code?: string) {
    super(message);
  }
}

export interface NodeNotification {
  kind: string;
  sessionId?: string;
  projectId?: string;
  data?: unknown;
  ts?: string;
}

export interface SessionState {
  sessionId: string;
  projectId: string;
  status: string;
  name: string | null;
  lastUserMessage: string | null;
  lastStartedAt: string | null;
  lastCompletedAt: string | null;
  projectName?: string;
}

const STREAM_DELAY_START = 1_000;
const STREAM_DELAY_MAX = 8_000;

export const ACCESS_GONE = 'the local server access changed';

/**
 * HTTP client of the local agent server; one notification stream per client, shared by its subscribers.
 * Bound to one address and key: once `current` says the page holds others, or once closed, it sends
 * nothing more and what it had in flight is aborted.
 */
export class NodeClient {
  private subs = new Set<(n: NodeNotification) => void>();
  private abort: AbortController | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private delay = STREAM_DELAY_START;
  private closed = false;
  private readonly inFlight = new AbortController();

  constructor(
    readonly endpoint: string,
    private readonly apiKey: string,
    private readonly fetchImpl: typeof fetch = (...a) => fetch(...a),
    private readonly current: () => boolean = () => true,
  ) {}

  static of(access: LocalNodeAccess): NodeClient {
    return new NodeClient(access.descriptor.endpoint, access.apiKey, undefined, () => sameNodeAccess(localNodeAccess(), access));
  }

  /** Ends the stream, its retries and every request in flight; later calls send nothing. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.subs.clear();
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.abort?.abort();
    this.abort = null;
    this.inFlight.abort();
  }

  isClosed(): boolean {
    return this.closed;
  }

  /** Asked right before each send, so nothing built for an old key goes out after the change. */
  private usable(): boolean {
    if (!this.closed && !this.current()) this.close();
    return !this.closed;
  }

  private headers(extra?: Record<string, string>): Record<string, string> {
    return { Authorization: `Bearer ${this.apiKey}`, ...extra };
  }

  async request<T = unknown>(path: string, init: { method?: string; body?: unknown } = {}): Promise<T> {
    let res: Response;
    if (!this.usable()) throw new NodeError(ACCESS_GONE);
    const headers = this.headers(init.body !== undefined ? { 'Content-Type': 'application/json' } : undefined);
    try {
      res = await this.fetchImpl(this.endpoint + path, {
        method: init.method ?? 'GET',
        headers,
        body: init.body === undefined ? undefined : JSON.stringify(init.body),
        signal: this.inFlight.signal,
      });
    } catch (e) {
      throw new NodeError((e as Error)?.message ?? String(e));
    }
    let env: { data?: unknown; error?: { code?: string; message?: string } };
    try {
      env = JSON.parse(await res.text());
    } catch {
      throw new NodeError(`HTTP ${res.status}: invalid JSON`, res.status);
    }
    if (!res.ok) {
      throw new NodeError(env?.error?.message ?? `HTTP ${res.status}`, res.status, env?.error?.code);
    }
    return (env ? env.data : undefined) as T;
  }

  async listSessionStates(): Promise<SessionState[]> {
    const data = await this.request<{ sessions?: SessionState[] }>('/api/v1/node/session-states');
    return data && Array.isArray(data.sessions) ? data.sessions : [];
  }

  subscribeNotify(fn: (n: NodeNotification) => void): () => void {
    if (this.closed) return () => {};
    this.subs.add(fn);
    if (this.subs.size === 1 && !this.abort && !this.retryTimer) this.open();
    return () => {
      if (!this.subs.delete(fn) || this.subs.size > 0) return;
      if (this.retryTimer) clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.abort?.abort();
      this.abort = null;
    };
  }

  private open(): void {
    if (!this.usable()) return;
    const ctrl = new AbortController();
    this.abort = ctrl;
    void this.run(ctrl);
  }

  private async run(ctrl: AbortController): Promise<void> {
    try {
      const res = await this.fetchImpl(this.endpoint + '/api/v1/notifications/stream', {
        headers: this.headers({ Accept: 'text/event-stream' }),
        signal: ctrl.signal,
      });
      if (!res.ok || !res.body) throw new NodeError(`HTTP ${res.status}`, res.status);
      this.delay = STREAM_DELAY_START;
      const split = new BlockSplitter();
      await readTextChunks(res.body, (text) => {
        for (const block of split.push(text)) {
          const ev = parseNodeBlock(block);
          if (!ev) continue;
          let n: unknown;
          try {
            n = JSON.parse(ev.data);
          } catch {
            continue;
          }
          if (!n || typeof n !== 'object') continue;
          for (const s of [...this.subs]) {
            try {
              s(n as NodeNotification);
            } catch (e) {
              console.warn('[node] notification handler failed:', e);
            }
          }
        }
      });
    } catch {
      /* reconnected below */
    }
    if (this.abort !== ctrl || ctrl.signal.aborted) return;
    this.abort = null;
    if (this.subs.size === 0) return;
    const wait = this.delay;
    this.delay = Math.min(this.delay * 2, STREAM_DELAY_MAX);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.subs.size > 0) this.open();
    }, wait);
  }
}

const clients = new Map<string, NodeClient>();
let followingAccess = false;

// A change of address or key ends every client built before it; holders build new ones from the globals.
function dropClients(): void {
  for (const c of clients.values()) c.close();
  clients.clear();
}

/** One client per endpoint and key, so pages share the stream. */
export function nodeClientFor(access: LocalNodeAccess): NodeClient {
  if (!followingAccess) {
    followingAccess = true;
    onNodeAccessChange(dropClients);
  }
  const key = nodeAccessKey(access);
  let c = clients.get(key);
  if (!c || c.isClosed()) {
    c = NodeClient.of(access);
    clients.set(key, c);
  }
  return c;
}
