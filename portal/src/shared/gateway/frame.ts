import { CodecError } from './utf8';
import { Reader, writeVarint } from './proto';

export const FrameType = {
  COMPRESSED: 0,
  AUTH: 1,
  SNAPSHOT: 2,
  STATUS: 3,
  INFO: 4,
  EVENT: 5,
  NOTIFY: 6,
  CMD: 7,
  ACK: 8,
  SUBSCRIBE: 9,
  UNSUBSCRIBE: 10,
  RESUME: 11,
  PING: 12,
  PONG: 13,
  AUTH_OK: 14,
  TERMINAL: 15,
} as const;

export const MAX_PAYLOAD = 16 * 1024 * 1024;
const MAGIC0 = 0x43;
const MAGIC1 = 0x56;
const VERSION = 1;

export interface Frame {
  type: number;
  seq: number;
  payload: Uint8Array;
}

export function encodeFrame(type: number, payload: Uint8Array = new Uint8Array(0), seq = 0): Uint8Array {
  if (!Number.isInteger(type) || type < 0 || type > 15) throw new CodecError(`非法帧类型: ${type}`);
  if (payload.length > MAX_PAYLOAD) throw new CodecError(`载荷超限: ${payload.length} > ${MAX_PAYLOAD}`);
  const head: number[] = [MAGIC0, MAGIC1, (VERSION << 4) | type];
  writeVarint(head, seq);
  writeVarint(head, payload.length);
  const out = new Uint8Array(head.length + payload.length);
  out.set(head, 0);
  out.set(payload, head.length);
  return out;
}

export function decodeFrame(bytes: Uint8Array): Frame {
  if (bytes.length < 5) throw new CodecError(`帧过短: ${bytes.length} 字节`);
  if (bytes[0] !== MAGIC0 || bytes[1] !== MAGIC1) throw new CodecError('magic 不符（非本协议流量）');
  const version = bytes[2] >> 4;
  if (version !== VERSION) throw new CodecError(`不支持的协议版本: ${version}`);
  const type = bytes[2] & 0x0f;
  const r = new Reader(bytes);
  r.pos = 3;
  let seq: number;
  let len: number;
  try {
    seq = r.number();
    len = r.number();
  } catch (e) {
    throw new CodecError(`帧头解析失败: ${(e as Error).message}`);
  }
  if (len > MAX_PAYLOAD) throw new CodecError(`载荷超限: ${len} > ${MAX_PAYLOAD}`);
  const remaining = bytes.length - r.pos;
  if (remaining !== len) throw new CodecError(`len(${len}) 与剩余字节(${remaining})不符`);
  return { type, seq, payload: bytes.subarray(r.pos) };
}
