import { describe, expect, test } from 'vitest';
import { decodeFrame, encodeFrame, FrameType, MAX_PAYLOAD } from '../src/shared/gateway/frame';
import { decodeAuthOk, decodeNodeState, decodeNotify, decodeSnapshot, encodeResume, encodeSubscribe } from '../src/shared/gateway/messages';
import { Reader, readFields, Writer } from '../src/shared/gateway/proto';
import { decodeUtf8, encodeUtf8 } from '../src/shared/gateway/utf8';

const b = (...xs: number[]) => Uint8Array.from(xs);
const hex = (u: Uint8Array) => Buffer.from(u).toString('hex');

describe('frames', () => {
  test('encodes the header exactly', () => {
    expect(hex(encodeFrame(FrameType.PING))).toBe('43561c0000');
    expect(hex(encodeFrame(FrameType.AUTH, b(1, 2, 3)))).toBe('435611000301020' + '3');
    // sequence and length are varints: 300 -> ac 02
    expect(hex(encodeFrame(FrameType.NOTIFY, new Uint8Array(300), 300)).slice(0, 14)).toBe('435616ac02ac02');
  });

  test('round-trips type, sequence and payload', () => {
    const f = decodeFrame(encodeFrame(FrameType.SNAPSHOT, b(9, 8, 7), 5));
    expect(f.type).toBe(FrameType.SNAPSHOT);
    expect(f.seq).toBe(5);
    expect([...f.payload]).toEqual([9, 8, 7]);
  });

  test.each([
    ['four bytes', b(0x43, 0x56, 0x1c, 0), '帧过短: 4 字节'],
    ['magic reversed', b(0x56, 0x43, 0x1c, 0, 0), 'magic 不符（非本协议流量）'],
    ['version 2', b(0x43, 0x56, 0x2c, 0, 0), '不支持的协议版本: 2'],
    ['length one less than the bytes', b(0x43, 0x56, 0x16, 0, 2, 1, 2, 3), 'len(2) 与剩余字节(3)不符'],
    ['length one more than the bytes', b(0x43, 0x56, 0x16, 0, 4, 1, 2, 3), 'len(4) 与剩余字节(3)不符'],
    ['sequence varint runs out', b(0x43, 0x56, 0x16, 0x80, 0x80), '帧头解析失败: varint 越界'],
    ['length over 16 MiB', b(0x43, 0x56, 0x16, 0, 0x81, 0x80, 0x80, 0x08), `载荷超限: ${MAX_PAYLOAD + 1} > ${MAX_PAYLOAD}`],
  ])('rejects %s', (_name, bytes, message) => {
    expect(() => decodeFrame(bytes)).toThrow(message);
  });

  test('encoder refuses a bad type and an oversized payload', () => {
    expect(() => encodeFrame(16)).toThrow('非法帧类型: 16');
    expect(() => encodeFrame(-1)).toThrow('非法帧类型: -1');
    expect(() => encodeFrame(1, new Uint8Array(MAX_PAYLOAD + 1))).toThrow(`载荷超限: ${MAX_PAYLOAD + 1} > ${MAX_PAYLOAD}`);
    expect(encodeFrame(1, new Uint8Array(MAX_PAYLOAD)).length).toBe(MAX_PAYLOAD + 3 + 1 + 4);
  });
});

describe('message reader', () => {
  test.each([
    ['varint past the end', b(0x08, 0x80), 'varint 越界'],
    ['tenth byte above 1', b(0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02), 'varint 溢出（超过 64 位）'],
    ['more than ten bytes', b(0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00), 'varint 超过 10 字节'],
    ['field number 0', b(0x00, 0x01), '字段号必须 ≥ 1'],
    ['length past the end', b(0x0a, 0x05, 0x61), '读取越界：需要 5 字节，剩余 1'],
    ['wire type 3', b(0x0b), '不支持的 wire type: 3'],
    ['fixed64 past the end', b(0x09, 1, 2, 3), '读取越界：需要 8 字节，剩余 3'],
  ])('fails on %s', (_n, bytes, message) => {
    expect(() => readFields(bytes, () => false)).toThrow(message);
  });

  test('numbers above 2^53 - 1 are refused where read as numbers', () => {
    // 2^53 as a varint
    const big = b(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10);
    expect(() => new Reader(big).number()).toThrow('u64 超出 JS 安全整数范围: 9007199254740992');
    expect(new Reader(b(0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f)).number()).toBe(2 ** 53 - 1);
    // a flag may be any 64-bit value
    const flag = decodeAuthOk(b(0x08, ...big));
    expect(flag.ok).toBe(true);
  });

  test('NodeState reads its fields, skips unknown ones and checks msg_kind', () => {
    const detail = encodeUtf8('{"sessions":[]}');
    const payload = new Writer()
      .string(1, 'node-1')
      .uint(2, 1)
      .uint(3, 1700)
      .string(4, 'linux')
      .string(5, '1.2.3')
      .string(6, '10.0.0.1')
      .bytes(7, detail)
      .string(8, 'unknown field')
      .uint(9, 1)
      .finish();
    // field 1 again with an unexpected wire type (varint) is skipped
    const withOdd = Uint8Array.from([...payload, 0x08, 0x05]);
    const ns = decodeNodeState(withOdd);
    expect(ns).toMatchObject({ nodeId: 'node-1', online: true, lastSeen: 1700, platform: 'linux', version: '1.2.3', ip: '10.0.0.1' });
    expect(decodeUtf8(ns.detail)).toBe('{"sessions":[]}');
    expect(decodeNodeState(new Writer().string(1, 'x').finish()).online).toBe(false);
    expect(() => decodeNodeState(new Writer().string(1, 'x').uint(9, 2).finish())).toThrow(
      'NodeState 帧的身份标记不符（msg_kind=2，期望 1）：很可能用错了解码器',
    );
  });

  test('SNAPSHOT and NOTIFY', () => {
    const n1 = new Writer().string(1, 'a').uint(2, 1).finish();
    const n2 = new Writer().string(1, 'b').finish();
    const snap = decodeSnapshot(new Writer().bytes(1, n1).bytes(1, n2).uint(2, 42).finish());
    expect(snap.seq).toBe(42);
    expect(snap.nodes.map((n) => [n.nodeId, n.online])).toEqual([
      ['a', true],
      ['b', false],
    ]);
    const notify = decodeNotify(
      new Writer().uint(1, 7).uint(2, 1700000000000).string(3, 'session_status').string(4, 'p').string(5, 's').bytes(6, encodeUtf8('{}')).string(7, 'n').finish(),
    );
    expect(notify).toMatchObject({ seq: 7, ts: 1700000000000, kind: 'session_status', projectId: 'p', sessionId: 's', nodeId: 'n' });
  });

  test('writers leave out zero values and encode SUBSCRIBE/RESUME', () => {
    expect(hex(encodeResume(0, ['n1']))).toBe('12026e31');
    expect(hex(encodeResume(300, ['a']))).toBe('08ac02120161');
    expect(hex(encodeSubscribe(['fleet:1', 'acct']))).toBe('0a07666c6565743a310a0461636374');
    expect(hex(new Writer().uint(1, 0).bool(2, false).string(3, '').bytes(4, new Uint8Array(0)).finish())).toBe('');
    expect(() => new Writer().uint(1, -1)).toThrow('varint 不接受负值');
  });
});

describe('UTF-8', () => {
  test.each([
    [b(0xff), '非法 UTF-8 起始字节 0xFF'],
    [b(0x80), '非法 UTF-8 起始字节 0x80'],
    [b(0xe4, 0xb8), 'UTF-8 序列被截断'],
    [b(0xe4, 0x41, 0x41), '非法 UTF-8 续接字节 0x41'],
    [b(0xc0, 0xaf), 'UTF-8 过长编码（overlong）'],
    [b(0xe0, 0x80, 0xaf), 'UTF-8 过长编码（overlong）'],
    [b(0xf4, 0x90, 0x80, 0x80), '码点超出 U+10FFFF'],
    [b(0xed, 0xa0, 0x80), 'UTF-8 编码了 UTF-16 代理项'],
  ])('decoding %o fails', (bytes, message) => {
    expect(() => decodeUtf8(bytes)).toThrow(message);
  });

  test('round-trips every width and refuses lone surrogates', () => {
    const text = 'a\u00e9\u4e2d\u{1f600}';
    expect(hex(encodeUtf8(text))).toBe('61c3a9e4b8adf09f9880');
    expect(decodeUtf8(encodeUtf8(text))).toBe(text);
    expect(() => encodeUtf8('x\ud800')).toThrow('孤立的 UTF-16 高代理项');
    expect(() => encodeUtf8('\udc00x')).toThrow('孤立的 UTF-16 低代理项');
  });
});
