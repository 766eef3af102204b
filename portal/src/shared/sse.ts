// Text-stream helpers for the two event streams the pages follow.

export interface SseEvent {
  id?: string;
  event?: string;
  data: string;
}

/**
 * Cuts an event stream into blocks at each empty line. Returns the complete
 * blocks and keeps the unfinished tail for the next chunk.
 */
export class BlockSplitter {
  private buf = '';
  push(chunk: string): string[] {
    this.buf += chunk.replace(/\r\n/g, '\n');
    const parts = this.buf.split('\n\n');
    this.buf = parts.pop() ?? '';
    return parts;
  }
}

/** The agent server's stream: fields, one space after the colon dropped, data lines joined as they are. */
export function parseNodeBlock(block: string): SseEvent | null {
  let sawEvent = false;
  let sawData = false;
  const ev: SseEvent = { data: '' };
  for (const line of block.split('\n')) {
    if (line === '' || line.startsWith(':')) continue;
    const colon = line.indexOf(':');
    const name = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (name === 'data') {
      sawData = true;
      ev.data += value;
    } else if (name === 'event') {
      sawEvent = true;
      ev.event = value;
    } else if (name === 'id') {
      ev.id = value;
    }
  }
  return sawEvent || sawData ? ev : null;
}

/** The hub's stream: the "data:" lines of a block, each trimmed, joined with line feeds. */
export function hubBlockData(block: string): string | null {
  const lines = block
    .split('\n')
    .filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(5).trim());
  return lines.length ? lines.join('\n') : null;
}

/** Reads a fetch body as UTF-8 text chunks. */
export async function readTextChunks(body: ReadableStream<Uint8Array>, onText: (t: string) => void): Promise<void> {
  const reader = body.getReader();
  const dec = new TextDecoder();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (value) onText(dec.decode(value, { stream: true }));
    }
    const tail = dec.decode();
    if (tail) onText(tail);
  } finally {
    reader.releaseLock();
  }
}
