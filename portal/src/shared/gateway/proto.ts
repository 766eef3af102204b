// The subset of the protobuf wire format the feed uses.
import { CodecError, decodeUtf8, encodeUtf8 } from './utf8';

export const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

export const WIRE_VARINT = 0;
export const WIRE_I64 = 1;
export const WIRE_LEN = 2;
export const WIRE_I32 = 5;

export class Reader {
  pos = 0;
  constructor(readonly buf: Uint8Array, readonly end: number = buf.length) {}

  done(): boolean {
    return this.pos >= this.end;
  }

  varintBig(): bigint {
    let result = 0n;
    for (let i = 0; ; i++) {
      if (this.pos >= this.end) throw new CodecError('varint 越界');
      const b = this.buf[this.pos++];
      if (i === 9) {
        if ((b & 0x7f) > 1) throw new CodecError('varint 溢出（超过 64 位）');
        if (b & 0x80) throw new CodecError('varint 超过 10 字节');
      }
      result |= BigInt(b & 0x7f) << BigInt(7 * i);
      if (!(b & 0x80)) return result;
    }
  }

  /** A varint read as a number: above 2^53 - 1 is refused. */
  number(): number {
    const v = this.varintBig();
    if (v > MAX_SAFE) throw new CodecError(`u64 超出 JS 安全整数范围: ${v}`);
    return Number(v);
  }

  take(n: number): Uint8Array {
    const left = this.end - this.pos;
    if (n > left) throw new CodecError(`读取越界：需要 ${n} 字节，剩余 ${left}`);
    const out = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }

  tag(): { field: number; wire: number } {
    const t = this.number();
    const field = Math.floor(t / 8);
    const wire = t % 8;
    if (field === 0) throw new CodecError('字段号必须 ≥ 1');
    return { field, wire };
  }

  bytes(): Uint8Array {
    return this.take(this.number());
  }

  string(): string {
    return decodeUtf8(this.bytes());
  }

  skip(wire: number): void {
    switch (wire) {
      case WIRE_VARINT:
        this.varintBig();
        return;
      case WIRE_I64:
        this.take(8);
        return;
      case WIRE_LEN:
        this.take(this.number());
        return;
      case WIRE_I32:
        this.take(4);
        return;
      default:
        throw new CodecError(`不支持的 wire type: ${wire}`);
    }
  }
}

/** Walks the fields of a message; the callback returns false to skip a field. */
export function readFields(buf: Uint8Array, onField: (field: number, wire: number, r: Reader) => boolean): void {
  const r = new Reader(buf);
  while (!r.done()) {
    const { field, wire } = r.tag();
    if (wire !== WIRE_VARINT && wire !== WIRE_I64 && wire !== WIRE_LEN && wire !== WIRE_I32) {
      throw new CodecError(`不支持的 wire type: ${wire}`);
    }
    if (!onField(field, wire, r)) r.skip(wire);
  }
}

export function writeVarint(out: number[], value: number | bigint): void {
  let v = typeof value === 'bigint' ? value : BigInt(value);
  if (v < 0n) throw new CodecError('varint 不接受负值');
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) byte |= 0x80;
    out.push(byte);
  } while (v > 0n);
}

export class Writer {
  private out: number[] = [];

  uint(field: number, value: number | bigint): this {
    if (typeof value === 'number' ? value < 0 : value < 0n) throw new CodecError('varint 不接受负值');
    if (value === 0 || value === 0n) return this;
    writeVarint(this.out, field * 8 + WIRE_VARINT);
    writeVarint(this.out, value);
    return this;
  }

  bool(field: number, value: boolean): this {
    return value ? this.uint(field, 1) : this;
  }

  bytes(field: number, value: Uint8Array): this {
    if (value.length === 0) return this;
    writeVarint(this.out, field * 8 + WIRE_LEN);
    writeVarint(this.out, value.length);
    for (const b of value) this.out.push(b);
    return this;
  }

  string(field: number, value: string): this {
    return value === '' ? this : this.bytes(field, encodeUtf8(value));
  }

  finish(): Uint8Array {
    return Uint8Array.from(this.out);
  }
}
