import { hubRequest } from '../hub-http';
import { hubUrl } from '../hub-address';
import { stripOneSlash } from '../node-access';
import { BlockSplitter, hubBlockData, readTextChunks } from '../sse';
import { decodeFrame, encodeFrame, FrameType } from './frame';
import { decodeAuthOk, decodeNodeState, decodeNotify, decodeSnapshot, encodeResume, encodeSubscribe, parseJsonBytes, type NodeState } from './messages';
import { decodeUtf8 } from './utf8';

/** The subset of a WebSocket this client uses. */
export interface FeedSocket {
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  send(data: Uint8Array): void;
  close(): void;
}

export interface GatewayCreds {
  baseUrl: string;
  token: string;
  client?: string;
  socketFactory?: (url: string) => FeedSocket;
  fetchImpl?: typeof fetch;
  random?: () => number;
}

export interface Credential {
  url: string;
  auth: string;
  scope: string[];
  expires?: number;
}

export interface Fleet {
  id: string;
  nodes: string[];
}

export type FeedNews =
  | { kind: 'nodeStatus'; status: { fleetId: string; nodeId: string; online: boolean } }
  | { kind: 'nodeInfo'; info: { fleetId: string; nodeId: string; payload: unknown } }
  | {
      kind: 'nodeNotify';
      notify: {
        fleetId: string;
        nodeId: string;
        payload: { kind: string; sessionId: string; projectId: string; ts: string; data: unknown };
      };
    }
  | { kind: 'notification'; notification: Record<string, unknown> };

export interface FeedState {
  connected: boolean;
  fleets: Fleet[];
}

const TAG = '[gateway-realtime]';
const CRED_PERIOD_MS = 5 * 60_000;
const CRED_LEAD_MS = 5 * 60_000;
const CRED_MIN_MS = 30_000;
const PING_MS = 15_000;
const RECONNECT_START_MS = 1_000;
const RECONNECT_MAX_MS = 15_000;
const STREAM_RETRY_START_MS = 5_000;
const STREAM_RETRY_MAX_MS = 60_000;
const MAX_SEEN_KEYS = 1024;
const MAX_SEEN_IDS = 200;
const CATCH_UP_WINDOW_MS = 5_000;

/** Insertion-ordered set that forgets its oldest entries beyond a bound. */
class BoundedSet {
  private s = new Set<string>();
  constructor(private readonly max: number) {}
  has(k: string): boolean {
    return this.s.has(k);
  }
  add(k: string): void {
    this.s.add(k);
    while (this.s.size > this.max) {
      const first = this.s.values().next().value as string;
      this.s.delete(first);
    }
  }
}

function reason(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** When to fetch the credential again: 5 minutes before it expires, but not sooner than 30 s. */
export function credentialRefetchDelay(expires: number | undefined, now: number): number | null {
  if (typeof expires !== 'number') return null;
  return Math.max(expires - CRED_LEAD_MS - now, CRED_MIN_MS);
}

/** Plain ws:// is accepted only on this machine; anything remote must be wss://. */
export function socketUrlAllowed(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol === 'wss:') return true;
  if (u.protocol !== 'ws:') return false;
  const h = u.hostname;
  return h === 'localhost' || h === '[::1]' || h === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

function defaultSocket(url: string): FeedSocket {
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  return ws as unknown as FeedSocket;
}

export class GatewayRealtime {
  private readonly baseUrl: string;
  private readonly token: string;
  private readonly clientKind: string;
  private readonly factory: (url: string) => FeedSocket;
  private readonly fetchImpl: typeof fetch;
  private readonly random: () => number;

  private _connected = false;
  private _fleets: Fleet[] = [];
  private credential: Credential | null = null;
  private scopes: string[] = [];
  private readonly cursors = new Map<string, number>();
  private delay = RECONNECT_START_MS;
  private refused = false;
  private readonly seenKeys = new BoundedSet(MAX_SEEN_KEYS);
  private readonly seenIds = new BoundedSet(MAX_SEEN_IDS);
  private closed = false;

  private socket: FeedSocket | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private periodTimer: ReturnType<typeof setInterval> | null = null;
  private expiryTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;

  private streamAbort: AbortController | null = null;
  private streamRetryTimer: ReturnType<typeof setTimeout> | null = null;
  private streamDelay = STREAM_RETRY_START_MS;
  private streamEverWorked = false;
  private streamDroppedAt: number | null = null;

  private readonly subscribers = new Set<(n: FeedNews) => void>();
  private readonly stateListeners = new Set<(s: FeedState) => void>();

  constructor(creds: GatewayCreds) {
    this.baseUrl = stripOneSlash(creds.baseUrl);
    this.token = creds.token;
    this.clientKind = creds.client ?? 'web';
    this.factory = creds.socketFactory ?? defaultSocket;
    this.fetchImpl = creds.fetchImpl ?? ((...a: Parameters<typeof fetch>) => fetch(...a));
    this.random = creds.random ?? Math.random;
  }

  get connected(): boolean {
    return this._connected;
  }

  get fleets(): Fleet[] {
    return this._fleets;
  }

  subscribe(fn: (n: FeedNews) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  onState(fn: (s: FeedState) => void): () => void {
    this.stateListeners.add(fn);
    fn(this.state());
    return () => this.stateListeners.delete(fn);
  }

  addTopics(_topics: readonly string[]): () => void {
    return () => {};
  }

  async connect(): Promise<void> {
    await this.resync();
    if (this.closed) return;
    this.openStream();
    this.open();
    if (!this.periodTimer && !this.closed) {
      this.periodTimer = setInterval(() => void this.resync(), CRED_PERIOD_MS);
    }
  }

  async resync(): Promise<void> {
    if (this.closed) return;
    let data: { credential?: Credential | null; fleets?: Fleet[] } | null;
    try {
      data = await hubRequest(this.baseUrl, `/api/hub/realtime-credential?client=${encodeURIComponent(this.clientKind)}`, {
        token: this.token,
        fetchImpl: this.fetchImpl,
        random: this.random,
      });
    } catch (e) {
      console.warn(`${TAG} 拉取网关凭据失败: ${reason(e)}`);
      return;
    }
    if (this.closed) return;
    const cred = data && data.credential ? data.credential : null;
    const scopes = cred && Array.isArray(cred.scope) ? cred.scope.map(String) : [];
    const scopesChanged = scopes.join(',') !== this.scopes.join(',');
    this.credential = cred;
    this.scopes = scopes;
    this._fleets = data && Array.isArray(data.fleets) ? data.fleets : [];
    this.emitState();
    if (this.expiryTimer) {
      clearTimeout(this.expiryTimer);
      this.expiryTimer = null;
    }
    const wait = cred ? credentialRefetchDelay(cred.expires, Date.now()) : null;
    if (wait !== null) {
      this.expiryTimer = setTimeout(() => {
        this.expiryTimer = null;
        void this.resync();
      }, wait);
    }
    if (!cred) {
      this.dropSocket();
      return;
    }
    if (scopesChanged || !this.socket) {
      this.refused = false;
      this.dropSocket();
      this.cancelReconnect();
      this.open();
    }
  }

  close(): void {
    this.closed = true;
    this.stopPing();
    if (this.periodTimer) clearInterval(this.periodTimer);
    this.periodTimer = null;
    if (this.expiryTimer) clearTimeout(this.expiryTimer);
    this.expiryTimer = null;
    this.cancelReconnect();
    if (this.streamRetryTimer) clearTimeout(this.streamRetryTimer);
    this.streamRetryTimer = null;
    this.streamAbort?.abort();
    this.streamAbort = null;
    const s = this.socket;
    this.socket = null;
    if (s) this.safeClose(s);
    this.credential = null;
    this.scopes = [];
    this._fleets = [];
    this._connected = false;
    this.emitState();
  }

  // --- connection ---

  private open(): void {
    if (this.closed || this.socket || this.refused || !this.credential) return;
    const url = this.credential.url;
    let sock: FeedSocket;
    try {
      if (!socketUrlAllowed(url)) throw new Error(`refusing unencrypted or invalid gateway URL ${url}`);
      sock = this.factory(url);
    } catch (e) {
      console.warn(`${TAG} 建立连接失败: ${reason(e)}`);
      this.scheduleReconnect();
      return;
    }
    this.socket = sock;
    try {
      sock.binaryType = 'arraybuffer';
    } catch {
      /* some sockets fix their binary type */
    }
    const auth = this.credential.auth;
    sock.onopen = () => {
      if (sock !== this.socket) return;
      let bytes: Uint8Array;
      try {
        bytes = base64ToBytes(auth ?? '');
      } catch {
        bytes = new Uint8Array(0);
      }
      this.send(FrameType.AUTH, bytes);
    };
    sock.onmessage = (ev) => {
      if (sock !== this.socket) return;
      this.onData(ev.data);
    };
    sock.onerror = (ev) => {
      console.warn(`${TAG} 连接错误: ${reason(ev && typeof ev === 'object' && 'message' in ev ? ev : 'socket error')}`);
    };
    sock.onclose = () => {
      if (sock !== this.socket) return;
      this.lost();
    };
  }

  private send(type: number, payload: Uint8Array): void {
    const s = this.socket;
    if (!s) return;
    try {
      s.send(encodeFrame(type, payload, 0));
    } catch (e) {
      console.warn(`${TAG} 连接错误: ${reason(e)}`);
    }
  }

  private safeClose(s: FeedSocket): void {
    try {
      s.close();
    } catch {
      /* already closed */
    }
  }

  /** Closes and forgets the current socket without scheduling a reconnect. */
  private dropSocket(): void {
    const s = this.socket;
    this.socket = null;
    this.stopPing();
    const was = this._connected;
    this._connected = false;
    if (s) this.safeClose(s);
    if (was && !this.closed) this.emitState();
  }

  private lost(): void {
    this.socket = null;
    const was = this._connected;
    this._connected = false;
    this.stopPing();
    if (this.closed) return;
    if (was) this.emitState();
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    if (this.closed || this.reconnectTimer || this.refused) return;
    const wait = this.delay + Math.floor(this.random() * 250);
    this.delay = Math.min(this.delay * 2, RECONNECT_MAX_MS);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.open();
    }, wait);
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private stopPing(): void {
    if (this.pingTimer) clearInterval(this.pingTimer);
    this.pingTimer = null;
  }

  // --- frames ---

  private onData(data: unknown): void {
    let bytes: Uint8Array;
    if (data instanceof Uint8Array) bytes = data;
    else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else {
      console.warn(`${TAG} 无法解码的帧: not a binary message`);
      return;
    }
    try {
      const frame = decodeFrame(bytes);
      this.onFrame(frame.type, frame.payload);
    } catch (e) {
      console.warn(`${TAG} 无法解码的帧: ${reason(e)}`);
    }
  }

  private onFrame(type: number, payload: Uint8Array): void {
    switch (type) {
      case FrameType.AUTH_OK:
        return this.onAuthOk(payload);
      case FrameType.SNAPSHOT:
        return this.onSnapshot(payload);
      case FrameType.STATUS:
        return this.onNodeStatus(decodeNodeState(payload));
      case FrameType.NOTIFY:
        return this.onNotify(payload);
      default:
        return;
    }
  }

  private onAuthOk(payload: Uint8Array): void {
    const m = decodeAuthOk(payload);
    if (!m.ok) {
      console.warn(`${TAG} 网关拒绝连接: ${m.error || '未知原因'}`);
      this.refused = true;
      this.dropSocket();
      void this.resync();
      return;
    }
    this._connected = true;
    this.delay = RECONNECT_START_MS;
    this.refused = false;
    this.stopPing();
    this.pingTimer = setInterval(() => this.send(FrameType.PING, new Uint8Array(0)), PING_MS);
    if (this.scopes.length) {
      this.send(FrameType.SUBSCRIBE, encodeSubscribe(this.scopes));
      for (const [node, cursor] of this.cursors) this.send(FrameType.RESUME, encodeResume(cursor, [node]));
    }
    this.emitState();
  }

  private onSnapshot(payload: Uint8Array): void {
    const snap = decodeSnapshot(payload);
    let reset = 0;
    for (const [node, cursor] of this.cursors) {
      if (cursor > snap.seq) {
        this.cursors.set(node, 0);
        this.send(FrameType.RESUME, encodeResume(0, [node]));
        reset++;
      }
    }
    if (reset > 0) {
      console.warn(`${TAG} 网关事件游标回退（当前 seq=${snap.seq}），已重置 ${reset} 个节点的游标并重新回放`);
    }
    for (const ns of snap.nodes) {
      this.onNodeStatus(ns);
      if (ns.detail.length > 0) {
        const info = parseJsonBytes(ns.detail);
        if (info !== null) this.emit({ kind: 'nodeInfo', info: { fleetId: this.fleetOf(ns.nodeId), nodeId: ns.nodeId, payload: info } });
      }
    }
  }

  private onNodeStatus(ns: NodeState): void {
    this.emit({ kind: 'nodeStatus', status: { fleetId: this.fleetOf(ns.nodeId), nodeId: ns.nodeId, online: ns.online } });
  }

  private onNotify(payload: Uint8Array): void {
    const n = decodeNotify(payload);
    if (n.nodeId !== '') {
      const key = `${n.nodeId}:${n.seq}:${n.ts}`;
      if (this.seenKeys.has(key)) return;
      this.seenKeys.add(key);
      if (n.seq > (this.cursors.get(n.nodeId) ?? 0)) this.cursors.set(n.nodeId, n.seq);
      else if (!this.cursors.has(n.nodeId)) this.cursors.set(n.nodeId, n.seq);
    }
    let parsed: unknown = {};
    if (n.data.length > 0) {
      try {
        parsed = JSON.parse(decodeUtf8(n.data));
      } catch {
        parsed = {};
      }
    }
    let data: unknown = parsed;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      const inner = (parsed as Record<string, unknown>).data;
      if (inner && typeof inner === 'object' && !Array.isArray(inner)) data = inner;
    }
    this.emit({
      kind: 'nodeNotify',
      notify: {
        fleetId: this.fleetOf(n.nodeId),
        nodeId: n.nodeId,
        payload: { kind: n.kind, sessionId: n.sessionId, projectId: n.projectId, ts: new Date(n.ts).toISOString(), data },
      },
    });
  }

  private fleetOf(nodeId: string): string {
    for (const f of this._fleets) if (Array.isArray(f.nodes) && f.nodes.includes(nodeId)) return f.id;
    return '';
  }

  // --- account notification stream ---

  private openStream(): void {
    if (this.closed) return;
    if (this.streamDroppedAt !== null && this.streamEverWorked) void this.catchUp(this.streamDroppedAt);
    const ctrl = new AbortController();
    this.streamAbort = ctrl;
    void this.runStream(ctrl);
  }

  private async runStream(ctrl: AbortController): Promise<void> {
    try {
      const headers: Record<string, string> = { Accept: 'text/event-stream' };
      if (this.token) headers['Authorization'] = `Bearer ${this.token}`;
      const res = await this.fetchImpl(hubUrl(this.baseUrl, '/api/hub/notifications/stream'), { headers, signal: ctrl.signal });
      if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
      const split = new BlockSplitter();
      await readTextChunks(res.body, (text) => {
        if (ctrl.signal.aborted) return;
        this.streamEverWorked = true;
        this.streamDelay = STREAM_RETRY_START_MS;
        for (const block of split.push(text)) {
          const data = hubBlockData(block);
          if (data === null) continue;
          try {
            const n = JSON.parse(data);
            if (n && typeof n === 'object') this.passNotification(n as Record<string, unknown>);
          } catch {
            /* a block that does not parse is skipped */
          }
        }
      });
    } catch {
      /* retried below */
    }
    if (this.closed || ctrl.signal.aborted || this.streamAbort !== ctrl) return;
    this.streamDroppedAt = Date.now();
    const wait = this.streamDelay + Math.floor(this.random() * 1000);
    this.streamDelay = Math.min(this.streamDelay * 2, STREAM_RETRY_MAX_MS);
    this.streamRetryTimer = setTimeout(() => {
      this.streamRetryTimer = null;
      this.openStream();
    }, wait);
  }

  private async catchUp(droppedAt: number): Promise<void> {
    try {
      const data = await hubRequest<{ items?: Array<Record<string, unknown>> }>(this.baseUrl, '/api/hub/notifications?limit=20', {
        token: this.token,
        fetchImpl: this.fetchImpl,
        random: this.random,
      });
      if (this.closed) return;
      const items = data && Array.isArray(data.items) ? data.items.slice() : [];
      const at = (n: Record<string, unknown>) => {
        const t = Date.parse(String(n.createdAt));
        return Number.isNaN(t) ? 0 : t;
      };
      items.sort((a, b) => at(a) - at(b));
      for (const n of items) if (at(n) >= droppedAt - CATCH_UP_WINDOW_MS) this.passNotification(n);
    } catch {
      /* the catch-up is best effort */
    }
  }

  private passNotification(n: Record<string, unknown>): void {
    const id = n.id;
    if (id !== undefined && id !== null) {
      const key = String(id);
      if (this.seenIds.has(key)) return;
      this.seenIds.add(key);
    }
    this.emit({ kind: 'notification', notification: n });
  }

  // --- subscribers ---

  private emit(news: FeedNews): void {
    for (const fn of [...this.subscribers]) {
      try {
        fn(news);
      } catch {
        /* a failing subscriber does not stop the others */
      }
    }
  }

  private state(): FeedState {
    return { connected: this._connected, fleets: this._fleets };
  }

  private emitState(): void {
    const s = this.state();
    for (const fn of [...this.stateListeners]) {
      try {
        fn(s);
      } catch {
        /* ignored */
      }
    }
  }
}
