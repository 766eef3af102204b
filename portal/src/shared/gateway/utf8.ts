// Strict UTF-8 in both directions, with the feed's own error texts.

export class CodecError extends Error {}

const hex = (b: number) => b.toString(16).toUpperCase().padStart(2, '0');

export function decodeUtf8(bytes: Uint8Array): string {
  let out = '';
  let i = 0;
  const n = bytes.length;
  while (i < n) {
    const b0 = bytes[i];
    if (b0 < 0x80) {
      out += String.fromCharCode(b0);
      i++;
      continue;
    }
    let len: number;
    let cp: number;
    if (b0 >= 0xc0 && b0 < 0xe0) {
      len = 2;
      cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 < 0xf0) {
      len = 3;
      cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 < 0xf8) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      throw new CodecError(`非法 UTF-8 起始字节 0x${hex(b0)}`);
    }
    if (i + len > n) throw new CodecError('UTF-8 序列被截断');
    for (let k = 1; k < len; k++) {
      const b = bytes[i + k];
      if ((b & 0xc0) !== 0x80) throw new CodecError(`非法 UTF-8 续接字节 0x${hex(b)}`);
      cp = (cp << 6) | (b & 0x3f);
    }
    const min = len === 2 ? 0x80 : len === 3 ? 0x800 : 0x10000;
    if (cp < min) throw new CodecError('UTF-8 过长编码（overlong）');
    if (cp > 0x10ffff) throw new CodecError('码点超出 U+10FFFF');
    if (cp >= 0xd800 && cp <= 0xdfff) throw new CodecError('UTF-8 编码了 UTF-16 代理项');
    out += String.fromCodePoint(cp);
    i += len;
  }
  return out;
}

export function encodeUtf8(text: string): Uint8Array {
  const out: number[] = [];
  for (let i = 0; i < text.length; i++) {
    let cp = text.charCodeAt(i);
    if (cp >= 0xd800 && cp <= 0xdbff) {
      const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (next < 0xdc00 || next > 0xdfff) throw new CodecError('孤立的 UTF-16 高代理项');
      cp = 0x10000 + ((cp - 0xd800) << 10) + (next - 0xdc00);
      i++;
    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
      throw new CodecError('孤立的 UTF-16 低代理项');
    }
    if (cp < 0x80) out.push(cp);
    else if (cp < 0x800) out.push(0xc0 | (cp >> 6), 0x80 | (cp & 0x3f));
    else if (cp < 0x10000) out.push(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f));
    else out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3f), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f));
  }
  return Uint8Array.from(out);
}
