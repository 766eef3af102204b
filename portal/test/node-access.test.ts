import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { localNodeAccess, onNodeAccessChange } from '../src/shared/node-access';
import { ACCESS_GONE, NodeClient, nodeClientFor } from '../src/shared/node-client';

interface Sent {
  url: string;
  auth: string | undefined;
  signal: AbortSignal | undefined;
}

/**
 * A listener on the server's port that answers everything with 200, as another user's would:
 * "/stream" ends at once (so the client reconnects), "/open" is a stream that stays open,
 * "/hang" never answers. Aborting a request ends it as a browser does.
 */
function listener() {
  const sent: Sent[] = [];
  const fetchImpl = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const signal = init.signal ?? undefined;
    sent.push({ url, auth: (init.headers as Record<string, string>).Authorization, signal });
    const aborted = () => new Promise<never>((_, reject) => signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    if (url.endsWith('/hang')) return aborted();
    if (url.endsWith('/notifications/stream') && !url.includes('8788')) return new Response('', { status: 200 });
    if (url.endsWith('/notifications/stream')) {
      const body = new ReadableStream<Uint8Array>({
        start(c) {
          signal?.addEventListener('abort', () => c.error(new Error('aborted')));
        },
      });
      return new Response(body, { status: 200 });
    }
    return new Response('{"data":{"sessions":[]}}', { status: 200 });
  }) as typeof fetch;
  return { sent, fetchImpl, keyed: (key: string) => sent.filter((s) => s.auth === `Bearer ${key}`) };
}

type Globals = Record<'__CV_HTTP__' | '__CV_API_KEY__' | '__CV_ADMIN_KEY__', string>;
const g = globalThis as unknown as Globals;

/** What the shell's initialisation script does when it runs again in a living page. */
function handOver(http: string, tenant: string, admin: string) {
  g.__CV_HTTP__ = http;
  g.__CV_API_KEY__ = tenant;
  g.__CV_ADMIN_KEY__ = admin;
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('a key taken from the page', () => {
  test('ends every client built with it: its stream, its retries and its requests in flight; none sends it again', async () => {
    const l = listener();
    vi.stubGlobal('fetch', l.fetchImpl);
    handOver('http://127.0.0.1:8788', 'ten', 'old');
    const client = nodeClientFor(localNodeAccess()!);
    client.subscribeNotify(() => {});
    const inFlight = client.request('/hang').catch((e: Error) => e.message);
    await flush();
    expect(l.keyed('old').map((s) => s.url)).toEqual(['http://127.0.0.1:8788/api/v1/notifications/stream', 'http://127.0.0.1:8788/hang']);

    // The server stopped and another took its port: the shell hands over the address without keys.
    handOver('http://127.0.0.1:8788', '', '');
    await flush();
    expect(l.sent.every((s) => s.signal?.aborted)).toBe(true);
    expect(await inFlight).toBe('aborted');
    // A holder that kept the old client gets an error, and nothing goes out.
    await expect(client.request('/api/v1/node/session-states')).rejects.toThrow(ACCESS_GONE);
    expect(client.subscribeNotify(() => {})).toBeTypeOf('function');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(l.keyed('old')).toHaveLength(2);

    // New keys: what is built now carries them, never the old one.
    handOver('http://127.0.0.1:8789', 'ten2', 'new');
    await flush();
    const rebuilt = nodeClientFor(localNodeAccess()!);
    expect(rebuilt).not.toBe(client);
    await rebuilt.request('/api/v1/node/session-states');
    expect(l.keyed('new').map((s) => s.url)).toEqual(['http://127.0.0.1:8789/api/v1/node/session-states']);
    expect(l.keyed('old')).toHaveLength(2);
  });

  test('listeners hear of a change once, after the whole hand-over, and never of an assignment that changes nothing', async () => {
    handOver('http://127.0.0.1:8787', 't', 'a');
    await flush();
    const seen: Array<string | undefined> = [];
    const off = onNodeAccessChange(() => seen.push(localNodeAccess()?.apiKey));
    handOver('http://127.0.0.1:8787', 't', 'a');
    await flush();
    expect(seen).toEqual([]);
    handOver('http://127.0.0.1:8790', '', '');
    await flush();
    expect(seen).toEqual([undefined]);
    handOver('http://127.0.0.1:8790', 't3', 'a3');
    await flush();
    expect(seen).toEqual([undefined, 'a3']);
    off();
    handOver('http://127.0.0.1:8790', '', '');
    await flush();
    expect(seen).toHaveLength(2);
  });
  test('a new key on the same port is a new client at once: the old one sends nothing, even before any listener hears of it', async () => {
    const l = listener();
    vi.stubGlobal('fetch', l.fetchImpl);
    handOver('http://127.0.0.1:8791', 'ten', 'old');
    await flush();
    const before = nodeClientFor(localNodeAccess()!);
    handOver('http://127.0.0.1:8791', 'ten', 'new');
    // No flush: what is asked right after the hand-over already speaks with the new key.
    const after = nodeClientFor(localNodeAccess()!);
    expect(after).not.toBe(before);
    const old = before.request('/api/v1/node/session-states');
    void after.request('/api/v1/node/session-states').catch(() => {});
    await expect(old).rejects.toThrow(ACCESS_GONE);
    expect(l.keyed('old')).toHaveLength(0);
    expect(l.keyed('new').map((s) => s.url)).toEqual(['http://127.0.0.1:8791/api/v1/node/session-states']);
  });
});

describe('the hub address rewrite', () => {
  test('each hub request goes through the server the page holds when it is sent; with none, straight to the hub', async () => {
    handOver('http://127.0.0.1:8787', 't', 'a');
    (globalThis as Record<string, unknown>).__CV_MODE__ = 'desktop';
    vi.resetModules();
    const { hubUrl, base64UrlNoPad } = await import('../src/shared/hub-address');
    await import('../src/shared/desktop');
    const via = (port: number) => `http://127.0.0.1:${port}/hub-proxy/${base64UrlNoPad('https://hub.example')}/api/hub/notifications`;
    expect(hubUrl('https://hub.example/', '/api/hub/notifications')).toBe(via(8787));
    handOver('http://127.0.0.1:8787', '', '');
    expect(hubUrl('https://hub.example', '/api/hub/notifications')).toBe('https://hub.example/api/hub/notifications');
    handOver('http://127.0.0.1:8790', 't2', 'a2');
    expect(hubUrl('https://hub.example', '/api/hub/notifications')).toBe(via(8790));
    delete (globalThis as Record<string, unknown>).__CV_MODE__;
  });

  test('a hub request tried again goes where the access of that try says', async () => {
    handOver('http://127.0.0.1:8787', 't', 'a');
    (globalThis as Record<string, unknown>).__CV_MODE__ = 'desktop';
    vi.resetModules();
    const { hubRequest } = await import('../src/shared/hub-http');
    const { base64UrlNoPad } = await import('../src/shared/hub-address');
    await import('../src/shared/desktop');
    const urls: string[] = [];
    const fetchImpl = (async (input: RequestInfo | URL) => {
      urls.push(String(input));
      return { ok: false, status: 502, text: async () => '' };
    }) as unknown as typeof fetch;
    // The keys are taken while the first try waits for its retry.
    const sleep = async () => handOver('http://127.0.0.1:8787', '', '');
    await expect(hubRequest('https://hub.example', '/api/hub/notifications', { fetchImpl, token: 'T', sleep })).rejects.toThrow('HTTP 502');
    expect(urls).toEqual([
      `http://127.0.0.1:8787/hub-proxy/${base64UrlNoPad('https://hub.example')}/api/hub/notifications`,
      'https://hub.example/api/hub/notifications',
      'https://hub.example/api/hub/notifications',
    ]);
    delete (globalThis as Record<string, unknown>).__CV_MODE__;
  });
});

describe('NodeClient', () => {
  test.each([
    ['the key changed while the stream waited to reconnect', (flip: () => void) => flip()],
    ['the client was closed', (_flip: () => void, c: NodeClient) => c.close()],
  ])('sends nothing once %s', async (_what, change) => {
    const l = listener();
    let current = true;
    const c = new NodeClient('http://127.0.0.1:8787', 'k', l.fetchImpl, () => current);
    c.subscribeNotify(() => {});
    await vi.advanceTimersByTimeAsync(2_500);
    const before = l.sent.length;
    expect(before).toBeGreaterThanOrEqual(2); // each 200 that ends brings a reconnect a second later
    change(() => (current = false), c);
    await vi.advanceTimersByTimeAsync(30_000);
    await expect(c.request('/api/v1/node/session-states')).rejects.toThrow(ACCESS_GONE);
    expect(l.sent).toHaveLength(before);
  });
});
