// Stand-in for the hub's realtime gateway. Its frame encoder is its own, written
// from the wire format (magic "CV", version nibble, varint seq and length, protobuf payload).
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../../portal/package.json'));
const { WebSocketServer } = require('ws');

export const T = { AUTH: 1, SNAPSHOT: 2, STATUS: 3, NOTIFY: 6, SUBSCRIBE: 9, RESUME: 11, PING: 12, PONG: 13, AUTH_OK: 14 };

function varint(n) {
  let v = BigInt(n);
  const out = [];
  do {
    let b = Number(v % 128n);
    v /= 128n;
    if (v > 0n) b += 128;
    out.push(b);
  } while (v > 0n);
  return out;
}

/** Protobuf fields: [number, 'v'|'s'|'b'|'m', value]; zero, empty and false are left out. */
export function message(fields) {
  const out = [];
  for (const [no, kind, value] of fields) {
    if (kind === 'v') {
      if (!value) continue;
      out.push(...varint(no * 8), ...varint(value === true ? 1 : value));
    } else {
      const bytes = kind === 's' ? Buffer.from(String(value), 'utf8') : kind === 'm' ? message(value) : Buffer.from(value);
      if (bytes.length === 0) continue;
      out.push(...varint(no * 8 + 2), ...varint(bytes.length), ...bytes);
    }
  }
  return Buffer.from(out);
}

export function frame(type, payload = Buffer.alloc(0), seq = 0) {
  return Buffer.concat([Buffer.from([0x43, 0x56, 0x10 | type, ...varint(seq), ...varint(payload.length)]), payload]);
}

function parseFrame(buf) {
  if (buf.length < 5 || buf[0] !== 0x43 || buf[1] !== 0x56) return null;
  let i = 3;
  const rd = () => {
    let v = 0;
    let shift = 0;
    for (;;) {
      const b = buf[i++];
      v += (b & 0x7f) * 2 ** shift;
      shift += 7;
      if (!(b & 0x80)) return v;
    }
  };
  const seq = rd();
  const len = rd();
  return { version: buf[2] >> 4, type: buf[2] & 0x0f, seq, payload: buf.subarray(i, i + len) };
}

/** A node's state: { nodeId, online, detail (object) }. */
export function nodeState(n) {
  return [
    [1, 's', n.nodeId],
    [2, 'v', n.online ? 1 : 0],
    [7, 'b', n.detail === undefined ? Buffer.alloc(0) : Buffer.from(JSON.stringify(n.detail), 'utf8')],
    [9, 'v', 1],
  ];
}

/**
 * startGateway({ auth, nodes, seq }) -> { url, received, sendAll, notify, close }
 * Answers AUTH with AUTH_OK (ok when the bytes match), SUBSCRIBE with a SNAPSHOT of `nodes`.
 */
export async function startGateway(opts = {}) {
  const received = [];
  const sockets = new Set();
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.on('listening', r));
  const state = { nodes: opts.nodes ?? [], seq: opts.seq ?? 0, auth: opts.auth ?? null };
  wss.on('connection', (ws) => {
    sockets.add(ws);
    ws.on('close', () => sockets.delete(ws));
    ws.on('message', (data) => {
      const f = parseFrame(Buffer.from(data));
      if (!f) return;
      received.push({ type: f.type, seq: f.seq, version: f.version, payload: Buffer.from(f.payload) });
      if (f.type === T.AUTH) {
        const good = state.auth === null || Buffer.from(f.payload).toString('utf8') === state.auth;
        ws.send(frame(T.AUTH_OK, message(good ? [[1, 'v', 1], [3, 'v', Date.now()]] : [[2, 's', 'bad auth']])));
      } else if (f.type === T.SUBSCRIBE) {
        ws.send(frame(T.SNAPSHOT, message([...state.nodes.map((n) => [1, 'm', nodeState(n)]), [2, 'v', state.seq]])));
      } else if (f.type === T.PING) {
        ws.send(frame(T.PONG));
      }
    });
  });
  const url = `ws://127.0.0.1:${wss.address().port}/realtime`;
  return {
    url,
    state,
    received,
    sendAll(buf) {
      for (const s of sockets) s.send(buf);
    },
    /** NOTIFY { nodeId, seq, ts, kind, projectId, sessionId, data } */
    notify(n) {
      const payload = message([
        [1, 'v', n.seq ?? 0],
        [2, 'v', n.ts ?? Date.now()],
        [3, 's', n.kind ?? ''],
        [4, 's', n.projectId ?? ''],
        [5, 's', n.sessionId ?? ''],
        [6, 'b', Buffer.from(JSON.stringify(n.data ?? {}), 'utf8')],
        [7, 's', n.nodeId ?? ''],
      ]);
      this.sendAll(frame(T.NOTIFY, payload));
    },
    async close() {
      for (const s of sockets) s.terminate();
      await new Promise((r) => wss.close(r));
    },
  };
}
