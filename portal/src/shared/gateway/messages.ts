import { CodecError, decodeUtf8 } from './utf8';
import { readFields, WIRE_LEN, WIRE_VARINT, Writer } from './proto';

export interface AuthOk {
  ok: boolean;
  error: string;
  serverTs: number;
  caps: bigint;
}

export interface NodeState {
  nodeId: string;
  online: boolean;
  lastSeen: number;
  platform: string;
  version: string;
  ip: string;
  detail: Uint8Array;
}

export interface Snapshot {
  nodes: NodeState[];
  seq: number;
}

export interface Notify {
  seq: number;
  ts: number;
  kind: string;
  projectId: string;
  sessionId: string;
  data: Uint8Array;
  nodeId: string;
}

const EMPTY = new Uint8Array(0);
const NODE_STATE_KIND = 1n;

export function decodeAuthOk(buf: Uint8Array): AuthOk {
  const m: AuthOk = { ok: false, error: '', serverTs: 0, caps: 0n };
  readFields(buf, (f, w, r) => {
    if (f === 1 && w === WIRE_VARINT) m.ok = r.varintBig() !== 0n;
    else if (f === 2 && w === WIRE_LEN) m.error = r.string();
    else if (f === 3 && w === WIRE_VARINT) m.serverTs = r.number();
    else if (f === 4 && w === WIRE_VARINT) m.caps = r.varintBig();
    else return false;
    return true;
  });
  return m;
}

export function decodeNodeState(buf: Uint8Array): NodeState {
  const m: NodeState = { nodeId: '', online: false, lastSeen: 0, platform: '', version: '', ip: '', detail: EMPTY };
  readFields(buf, (f, w, r) => {
    if (w === WIRE_LEN && f === 1) m.nodeId = r.string();
    else if (w === WIRE_VARINT && f === 2) m.online = r.varintBig() !== 0n;
    else if (w === WIRE_VARINT && f === 3) m.lastSeen = r.number();
    else if (w === WIRE_LEN && f === 4) m.platform = r.string();
    else if (w === WIRE_LEN && f === 5) m.version = r.string();
    else if (w === WIRE_LEN && f === 6) m.ip = r.string();
    else if (w === WIRE_LEN && f === 7) m.detail = r.bytes();
    else if (w === WIRE_VARINT && f === 9) {
      const kind = r.varintBig();
      if (kind !== 0n && kind !== NODE_STATE_KIND) {
        throw new CodecError(`NodeState 帧的身份标记不符（msg_kind=${kind}，期望 ${NODE_STATE_KIND}）：很可能用错了解码器`);
      }
    } else return false;
    return true;
  });
  return m;
}

export function decodeSnapshot(buf: Uint8Array): Snapshot {
  const m: Snapshot = { nodes: [], seq: 0 };
  readFields(buf, (f, w, r) => {
    if (f === 1 && w === WIRE_LEN) m.nodes.push(decodeNodeState(r.bytes()));
    else if (f === 2 && w === WIRE_VARINT) m.seq = r.number();
    else return false;
    return true;
  });
  return m;
}

export function decodeNotify(buf: Uint8Array): Notify {
  const m: Notify = { seq: 0, ts: 0, kind: '', projectId: '', sessionId: '', data: EMPTY, nodeId: '' };
  readFields(buf, (f, w, r) => {
    if (w === WIRE_VARINT && f === 1) m.seq = r.number();
    else if (w === WIRE_VARINT && f === 2) m.ts = r.number();
    else if (w === WIRE_LEN && f === 3) m.kind = r.string();
    else if (w === WIRE_LEN && f === 4) m.projectId = r.string();
    else if (w === WIRE_LEN && f === 5) m.sessionId = r.string();
    else if (w === WIRE_LEN && f === 6) m.data = r.bytes();
    else if (w === WIRE_LEN && f === 7) m.nodeId = r.string();
    else return false;
    return true;
  });
  return m;
}

export function encodeSubscribe(scopes: readonly string[]): Uint8Array {
  const w = new Writer();
  for (const s of scopes) w.string(1, s);
  return w.finish();
}

export function encodeResume(seq: number, nodeIds: readonly string[]): Uint8Array {
  const w = new Writer().uint(1, seq);
  for (const id of nodeIds) w.string(2, id);
  return w.finish();
}

/** A byte field holding UTF-8 JSON; null when empty or not parseable. */
export function parseJsonBytes(bytes: Uint8Array): unknown {
  if (bytes.length === 0) return null;
  try {
    return JSON.parse(decodeUtf8(bytes));
  } catch {
    return null;
  }
}
