import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { credentialRefetchDelay, GatewayRealtime, socketUrlAllowed, type FeedNews, type FeedSocket } from '../src/shared/gateway/client';
import { decodeFrame, encodeFrame, FrameType } from '../src/shared/gateway/frame';
import { Reader, readFields, Writer } from '../src/shared/gateway/proto';
import { encodeUtf8 } from '../src/shared/gateway/utf8';

// A stand-in for the hub's gateway socket and HTTP API.
class FakeSocket implements FeedSocket {
  binaryType = '';
  onopen: FeedSocket['onopen'] = null;
  onmessage: FeedSocket['onmessage'] = null;
  onerror: FeedSocket['onerror'] = null;
  onclose: FeedSocket['onclose'] = null;
  sent: Array<{ type: number; payload: Uint8Array }> = [];
  closed = false;
  constructor(readonly url: string) {}
  send(data: Uint8Array) {
    const f = decodeFrame(data);
    this.sent.push({ type: f.type, payload: f.payload });
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.({});
  }
  frame(type: number, payload: Uint8Array) {
    this.onmessage?.({ data: encodeFrame(type, payload).buffer });
  }
  raw(bytes: number[]) {
    this.onmessage?.({ data: Uint8Array.from(bytes).buffer });
  }
  drop() {
    this.onclose?.({});
  }
  types() {
    return this.sent.map((s) => s.type);
  }
}

const authOk = (ok: boolean, error = '') => new Writer().uint(1, ok ? 1 : 0).string(2, error).finish();
const nodeState = (id: string, online: boolean, detail?: string) => {
  const w = new Writer().string(1, id).uint(2, online ? 1 : 0);
  if (detail !== undefined) w.bytes(7, encodeUtf8(detail));
  return w.finish();
};
const snapshot = (seq: number, nodes: Uint8Array[]) => {
  const w = new Writer();
  for (const n of nodes) w.bytes(1, n);
  return w.uint(2, seq).finish();
};
const notify = (nodeId: string, seq: number, ts: number, data: string, kind = 'session_status') =>
  new Writer().uint(1, seq).uint(2, ts).string(3, kind).string(4, 'p').string(5, 's').bytes(6, encodeUtf8(data)).string(7, nodeId).finish();

function resumeOf(payload: Uint8Array): { seq: number; nodes: string[] } {
  const out = { seq: 0, nodes: [] as string[] };
  readFields(payload, (f, _w, r: Reader) => {
    if (f === 1) out.seq = r.number();
    else if (f === 2) out.nodes.push(r.string());
    else return false;
    return true;
  });
  return out;
}

function rig(credential: Record<string, unknown> | null = { url: 'wss://gw.example/rt', auth: btoa('AUTHBYTES'), scope: ['fleet:f1'], expires: undefined }) {
  const sockets: FakeSocket[] = [];
  const requests: string[] = [];
  const cred = { current: credential };
  const fetchImpl = vi.fn(async (url: string | URL | Request) => {
    const u = String(url);
    requests.push(u);
    if (u.includes('/api/hub/realtime-credential')) {
      return new Response(JSON.stringify({ data: { credential: cred.current, fleets: [{ id: 'f1', nodes: ['n1'] }] } }), { status: 200 });
    }
    if (u.includes('/api/hub/notifications/stream')) return new Response(null, { status: 503 });
    return new Response('{}', { status: 404 });
  }) as unknown as typeof fetch;
  const news: FeedNews[] = [];
  const client = new GatewayRealtime({
    baseUrl: 'https://hub.example/',
    token: 'tok',
    socketFactory: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    fetchImpl,
    random: () => 0,
  });
  client.subscribe((n) => news.push(n));
  return { client, sockets, requests, news, cred, warn: vi.spyOn(console, 'warn').mockImplementation(() => {}) };
}

async function connected(r: ReturnType<typeof rig>) {
  await r.client.connect();
  const s = r.sockets.at(-1)!;
  s.open();
  s.frame(FrameType.AUTH_OK, authOk(true));
  return s;
}

describe('realtime client', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  test('connect: credential, then AUTH with the decoded bytes, SUBSCRIBE after AUTH_OK, PING every 15 s', async () => {
    const r = rig();
    const states: boolean[] = [];
    r.client.onState((st) => states.push(st.connected));
    const s = await connected(r);
    expect(r.requests[0]).toBe('https://hub.example/api/hub/realtime-credential?client=web');
    expect(s.url).toBe('wss://gw.example/rt');
    expect(s.sent[0].type).toBe(FrameType.AUTH);
    expect(new TextDecoder().decode(s.sent[0].payload)).toBe('AUTHBYTES');
    expect(s.types()).toEqual([FrameType.AUTH, FrameType.SUBSCRIBE]);
    expect(r.client.connected).toBe(true);
    expect(states.at(-1)).toBe(true);
    vi.advanceTimersByTime(15_000);
    expect(s.types().at(-1)).toBe(FrameType.PING);
    expect(s.sent.at(-1)!.payload.length).toBe(0);
  });

  test('undecodable frames are dropped with a warning and the connection stays', async () => {
    const r = rig();
    const s = await connected(r);
    s.raw([0x43, 0x56, 0x1e, 0]);
    s.raw([0x56, 0x43, 0x1e, 0, 0]);
    s.raw([0x43, 0x56, 0x2e, 0, 0]);
    s.raw([0x43, 0x56, 0x16, 0, 1, 9, 9]);
    const warnings = r.warn.mock.calls.map((c) => String(c[0]));
    expect(warnings).toEqual([
      '[gateway-realtime] 无法解码的帧: 帧过短: 4 字节',
      '[gateway-realtime] 无法解码的帧: magic 不符（非本协议流量）',
      '[gateway-realtime] 无法解码的帧: 不支持的协议版本: 2',
      '[gateway-realtime] 无法解码的帧: len(1) 与剩余字节(2)不符',
    ]);
    expect(s.closed).toBe(false);
    expect(r.client.connected).toBe(true);
  });

  test('NOTIFY: dedup by node, seq and time; data unwrapping; cursor resumes after reconnect', async () => {
    const r = rig();
    const s = await connected(r);
    s.frame(FrameType.NOTIFY, notify('n1', 5, 1000, '{"data":{"status":"running"}}'));
    s.frame(FrameType.NOTIFY, notify('n1', 5, 1000, '{"data":{"status":"running"}}'));
    s.frame(FrameType.NOTIFY, notify('n1', 5, 2000, '{"status":"running"}'));
    s.frame(FrameType.NOTIFY, notify('n1', 3, 3000, 'not json'));
    s.frame(FrameType.NOTIFY, notify('n1', 4, 3000, '{"data":[1]}'));
    const notes = r.news.filter((n) => n.kind === 'nodeNotify').map((n) => (n.kind === 'nodeNotify' ? n.notify : null)!);
    expect(notes.map((n) => n.payload.data)).toEqual([{ status: 'running' }, { status: 'running' }, {}, { data: [1] }]);
    expect(notes[0]).toMatchObject({ fleetId: 'f1', nodeId: 'n1', payload: { kind: 'session_status', sessionId: 's', projectId: 'p', ts: '1970-01-01T00:00:01.000Z' } });

    s.drop();
    expect(r.client.connected).toBe(false);
    vi.advanceTimersByTime(1_000);
    const s2 = r.sockets.at(-1)!;
    expect(s2).not.toBe(s);
    s2.open();
    s2.frame(FrameType.AUTH_OK, authOk(true));
    expect(s2.types()).toEqual([FrameType.AUTH, FrameType.SUBSCRIBE, FrameType.RESUME]);
    expect(resumeOf(s2.sent[2].payload)).toEqual({ seq: 5, nodes: ['n1'] });
  });

  test('SNAPSHOT below a cursor resets it, resumes from 0 and warns once; news per node', async () => {
    const r = rig();
    const s = await connected(r);
    s.frame(FrameType.NOTIFY, notify('n1', 50, 1, '{}'));
    s.frame(FrameType.NOTIFY, notify('n2', 10, 1, '{}'));
    s.sent = [];
    s.frame(FrameType.SNAPSHOT, snapshot(20, [nodeState('n1', true, '{"sessions":[]}'), nodeState('n9', false, 'not json'), nodeState('n2', true)]));
    expect(s.sent.map((f) => resumeOf(f.payload))).toEqual([{ seq: 0, nodes: ['n1'] }]);
    expect(r.warn.mock.calls.map((c) => String(c[0]))).toEqual(['[gateway-realtime] 网关事件游标回退（当前 seq=20），已重置 1 个节点的游标并重新回放']);
    const kinds = r.news.filter((n) => n.kind !== 'nodeNotify').map((n) => (n.kind === 'nodeStatus' ? `status:${n.status.nodeId}:${n.status.online}:${n.status.fleetId}` : n.kind === 'nodeInfo' ? `info:${n.info.nodeId}` : n.kind));
    expect(kinds).toEqual(['status:n1:true:f1', 'info:n1', 'status:n9:false:', 'status:n2:true:']);
  });

  test('a refused AUTH_OK does not start the reconnect loop; the new credential reconnects', async () => {
    const r = rig();
    await r.client.connect();
    const s = r.sockets[0];
    s.open();
    r.cred.current = null;
    s.frame(FrameType.AUTH_OK, authOk(false, 'expired'));
    expect(r.warn.mock.calls[0][0]).toBe('[gateway-realtime] 网关拒绝连接: expired');
    expect(s.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(r.sockets.length).toBe(1);
    // the next credential arrives: a connection follows at once
    r.cred.current = { url: 'wss://gw.example/rt2', auth: '', scope: ['fleet:f1'] };
    await r.client.resync();
    expect(r.sockets.length).toBe(2);
    expect(r.sockets[1].url).toBe('wss://gw.example/rt2');
  });

  test('reconnect delays double up to 15 s and reset after a successful auth', async () => {
    const r = rig();
    const s = await connected(r);
    s.drop();
    const opens: number[] = [];
    let t = 0;
    for (let i = 0; i < 6; i++) {
      const before = r.sockets.length;
      let waited = 0;
      while (r.sockets.length === before) {
        vi.advanceTimersByTime(250);
        waited += 250;
      }
      opens.push(waited);
      t += waited;
      r.sockets.at(-1)!.drop();
    }
    expect(opens).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
    const last = r.sockets.at(-1)!;
    vi.advanceTimersByTime(15_000);
    const fresh = r.sockets.at(-1)!;
    expect(fresh).not.toBe(last);
    fresh.open();
    fresh.frame(FrameType.AUTH_OK, authOk(true));
    fresh.drop();
    const before = r.sockets.length;
    vi.advanceTimersByTime(1_000);
    expect(r.sockets.length).toBe(before + 1);
    expect(t).toBeGreaterThan(0);
  });

  test('refetch delay: 5 minutes before expiry, at least 30 s', () => {
    expect(credentialRefetchDelay(1_000 + 2 * 60_000, 1_000)).toBe(30_000);
    expect(credentialRefetchDelay(1_000 + 60 * 60_000, 1_000)).toBe(55 * 60_000);
    expect(credentialRefetchDelay(undefined, 1_000)).toBeNull();
  });

  test('a credential expiring in 2 minutes is fetched again after 30 s', async () => {
    const r = rig();
    r.cred.current = { url: 'wss://gw.example/rt', auth: '', scope: [], expires: Date.now() + 2 * 60_000 };
    await r.client.connect();
    const count = () => r.requests.filter((u) => u.includes('realtime-credential')).length;
    await vi.advanceTimersByTimeAsync(29_999);
    expect(count()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count()).toBe(2);
  });

  test('a credential that names plain ws:// to another host is refused', async () => {
    const r = rig({ url: 'ws://gw.example/rt', auth: '', scope: [] });
    await r.client.connect();
    expect(r.sockets.length).toBe(0);
    expect(String(r.warn.mock.calls[0][0])).toMatch(/^\[gateway-realtime\] 建立连接失败: /);
    expect(socketUrlAllowed('ws://127.0.0.1:9/x')).toBe(true);
    expect(socketUrlAllowed('ws://localhost:9/x')).toBe(true);
    expect(socketUrlAllowed('ws://[::1]:9/x')).toBe(true);
    expect(socketUrlAllowed('ws://10.0.0.1/x')).toBe(false);
    expect(socketUrlAllowed('wss://anything/x')).toBe(true);
    expect(socketUrlAllowed('http://127.0.0.1/x')).toBe(false);
  });

  test('close stops everything and reports disconnected', async () => {
    const r = rig();
    const s = await connected(r);
    const states: boolean[] = [];
    r.client.onState((st) => states.push(st.connected));
    r.client.close();
    expect(s.closed).toBe(true);
    expect(states).toEqual([true, false]);
    expect(r.client.fleets).toEqual([]);
    const n = r.sockets.length;
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(r.sockets.length).toBe(n);
    expect(s.sent.filter((f) => f.type === FrameType.PING).length).toBe(0);
  });
});

describe('account notification stream', () => {
  afterEach(() => vi.restoreAllMocks());

  test('dedups by id, skips bad blocks, catches up after a drop', async () => {
    let streamCalls = 0;
    const streamBodies = [
      'data: {"id":"1","title":"a"}\n\ndata: nope\n\ndata: {"id":"1","title":"dup"}\n\ndata: {"title":"no id"}\n\n',
      '',
    ];
    const fetchImpl = (async (url: string) => {
      const u = String(url);
      if (u.includes('realtime-credential')) return new Response(JSON.stringify({ data: { credential: null, fleets: [] } }));
      if (u.includes('/notifications/stream')) {
        const body = streamBodies[Math.min(streamCalls++, streamBodies.length - 1)];
        if (streamCalls > 2) return new Promise(() => {});
        return new Response(body);
      }
      if (u.includes('/api/hub/notifications?limit=20')) {
        const recent = new Date(Date.now() - 1000).toISOString();
        const old = new Date(Date.now() - 60_000).toISOString();
        return new Response(JSON.stringify({ data: { items: [{ id: '3', createdAt: recent }, { id: '2', createdAt: old }, { id: '1', createdAt: recent }] } }));
      }
      return new Response('{}', { status: 404 });
    }) as unknown as typeof fetch;
    const client = new GatewayRealtime({ baseUrl: 'https://hub.example', token: 't', fetchImpl, random: () => 0, socketFactory: () => { throw new Error('unused'); } });
    const got: string[] = [];
    client.subscribe((n) => {
      if (n.kind === 'notification') got.push(String(n.notification.id ?? n.notification.title));
    });
    await client.connect();
    await vi.waitFor(() => expect(got).toEqual(['1', 'no id']));
    await vi.waitFor(() => expect(got).toEqual(['1', 'no id', '3']), { timeout: 12_000, interval: 100 });
    client.close();
  }, 20_000);
});
