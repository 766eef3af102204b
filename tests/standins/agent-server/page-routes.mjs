// Routes of the stand-in agent server that the web pages use: CORS for the
// shell's origin, the session list, the notification stream, a small file API
// and the "/hub-proxy/" forwarder. Test control lives under "/__page__/".
import http from 'node:http';
import https from 'node:https';

const SHELL_ORIGIN = 'corvane://localhost';

function freshState() {
  return {
    sessions: [],
    sessionFailures: 0,
    streams: new Set(),
    files: new Map(), // path -> Buffer
    dirs: new Set(),
    requests: [],
    proxied: [],
  };
}

export const pageState = freshState();

function allowedOrigin(origin) {
  if (!origin) return null;
  if (origin === SHELL_ORIGIN) return origin;
  try {
    const u = new URL(origin);
    if ((u.protocol === 'http:' || u.protocol === 'https:') && (u.hostname === '127.0.0.1' || u.hostname === 'localhost')) return origin;
  } catch {
    /* not a URL */
  }
  return null;
}

function cors(req, res) {
  const o = allowedOrigin(req.headers.origin);
  if (o) {
    res.setHeader('Access-Control-Allow-Origin', o);
    res.setHeader('Vary', 'Origin');
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type, Accept');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, DELETE, OPTIONS');
  }
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(text);
}

const ok = (res, data) => send(res, 200, { data });
const fail = (res, status, code, message) => send(res, status, { error: { code, message } });

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function readJson(req) {
  const b = await readBody(req);
  return b.length ? JSON.parse(b.toString('utf8')) : null;
}

function authorized(req, ctx) {
  const h = req.headers.authorization ?? '';
  const m = /^Bearer (.+)$/.exec(h);
  if (!m) return false;
  const fromCtx = [ctx.adminKey, ctx.tenantKey].filter(Boolean);
  const keys = ctx.acceptKeys ?? (fromCtx.length ? fromCtx : process.env.CV_STANDIN_KEYS ? process.env.CV_STANDIN_KEYS.split(',') : null);
  return !keys || keys.includes(m[1]);
}

/** Pushes one notification (an object, or a raw SSE block when given as text) to every open stream. */
export function pushNotification(n) {
  const block = typeof n === 'string' ? n : `event: notification\ndata: ${JSON.stringify(n)}\n\n`;
  for (const s of pageState.streams) s.write(block);
}

function decodeBase(enc) {
  return Buffer.from(enc.replace(/-/g, '+').replace(/_/g, '/'), 'base64').toString('utf8');
}

function forward(req, res, target, base) {
  const body = [];
  req.on('data', (c) => body.push(c));
  req.on('end', () => {
    const u = new URL(target);
    const lib = u.protocol === 'https:' ? https : http;
    const headers = {};
    for (const k of ['authorization', 'accept', 'content-type']) if (req.headers[k]) headers[k] = req.headers[k];
    pageState.proxied.push({ base, path: u.pathname + u.search, authorization: req.headers.authorization ?? null });
    const out = lib.request(u, { method: req.method, headers }, (up) => {
      const h = { 'Content-Type': up.headers['content-type'] ?? 'application/octet-stream' };
      res.writeHead(up.statusCode ?? 502, h);
      up.pipe(res);
      req.on('close', () => up.destroy());
    });
    out.on('error', (e) => {
      if (!res.headersSent) fail(res, 502, 'bad_gateway', String(e.message));
      else res.end();
    });
    out.end(Buffer.concat(body));
  });
}

function normalize(p) {
  return String(p ?? '')
    .split('/')
    .filter((x) => x && x !== '.' && x !== '..')
    .join('/');
}

function listDir(dir) {
  const entries = new Map();
  const prefix = dir ? dir + '/' : '';
  const add = (path, isFile, size) => {
    if (!path.startsWith(prefix)) return;
    const rest = path.slice(prefix.length);
    if (!rest) return;
    const [head, ...more] = rest.split('/');
    if (more.length) entries.set(head, { name: head, type: 'dir' });
    else if (!entries.has(head)) entries.set(head, isFile ? { name: head, type: 'file', size } : { name: head, type: 'dir' });
  };
  for (const [p, b] of pageState.files) add(p, true, b.length);
  for (const d of pageState.dirs) add(d, false);
  return [...entries.values()].sort((a, b) => a.name.localeCompare(b.name));
}

/** Answers the pages' routes; false when the path is not one of them. */
export function handlePageRoute(req, res, ctx = {}) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  const mine =
    path.startsWith('/__page__/') ||
    path.startsWith('/hub-proxy/') ||
    path === '/api/v1/node/session-states' ||
    path === '/api/v1/notifications/stream' ||
    path.startsWith('/api/v1/files/');
  if (!mine) return false;
  cors(req, res);
  if (req.method === 'OPTIONS') {
    res.writeHead(204);
    res.end();
    return true;
  }
  if (!path.startsWith('/__page__/')) {
    pageState.requests.push({ method: req.method, path: path + url.search, authorization: req.headers.authorization ?? null, accept: req.headers.accept ?? null });
  }
  void route(req, res, url, ctx).catch((e) => {
    if (!res.headersSent) fail(res, 500, 'internal', String(e?.message ?? e));
  });
  return true;
}

async function route(req, res, url, ctx) {
  const path = url.pathname;
  if (path.startsWith('/__page__/')) return control(req, res, path);
  if (path.startsWith('/hub-proxy/')) {
    const rest = path.slice('/hub-proxy/'.length);
    const slash = rest.indexOf('/');
    const enc = slash < 0 ? rest : rest.slice(0, slash);
    const tail = slash < 0 ? '/' : rest.slice(slash);
    const hub = ctx.hubUrl ?? process.env.STANDIN_HUB_URL;
    if (!hub) return fail(res, 502, 'no_hub', 'no hub configured');
    return forward(req, res, hub.replace(/\/$/, '') + tail + url.search, decodeBase(enc));
  }
  if (!authorized(req, ctx)) return fail(res, 401, 'unauthorized', 'missing or wrong key');
  if (path === '/api/v1/node/session-states') {
    if (pageState.sessionFailures > 0) {
      pageState.sessionFailures--;
      return fail(res, 500, 'internal', 'session list failed');
    }
    return ok(res, { sessions: pageState.sessions });
  }
  if (path === '/api/v1/notifications/stream') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': connected\n\n');
    pageState.streams.add(res);
    req.on('close', () => pageState.streams.delete(res));
    return;
  }
  if (path === '/api/v1/files/list') return ok(res, { entries: listDir(normalize(url.searchParams.get('path'))) });
  if (path === '/api/v1/files/read') {
    const b = pageState.files.get(normalize(url.searchParams.get('path')));
    return b ? ok(res, { base64: b.toString('base64') }) : fail(res, 404, 'not_found', 'no such file');
  }
  if (path === '/api/v1/files/write' && req.method === 'POST') {
    const body = await readJson(req);
    const p = normalize(body?.path);
    if (p.split('/').pop().startsWith('deny')) return fail(res, 403, 'denied', `写入被拒绝: ${p}`);
    pageState.files.set(p, Buffer.from(String(body?.base64 ?? ''), 'base64'));
    return ok(res, null);
  }
  if (path === '/api/v1/files/mkdir' && req.method === 'POST') {
    const body = await readJson(req);
    pageState.dirs.add(normalize(body?.path));
    return ok(res, null);
  }
  return fail(res, 404, 'not_found', 'no route');
}

async function control(req, res, path) {
  if (path === '/__page__/reset') {
    for (const s of pageState.streams) s.end();
    Object.assign(pageState, freshState());
    return ok(res, null);
  }
  if (path === '/__page__/sessions') {
    pageState.sessions = (await readJson(req)) ?? [];
    return ok(res, null);
  }
  if (path === '/__page__/fail-sessions') {
    pageState.sessionFailures = Number((await readJson(req))?.count ?? 1);
    return ok(res, null);
  }
  if (path === '/__page__/notify') {
    pushNotification(await readJson(req));
    return ok(res, { streams: pageState.streams.size });
  }
  if (path === '/__page__/end-streams') {
    for (const s of pageState.streams) s.end();
    pageState.streams.clear();
    return ok(res, null);
  }
  if (path === '/__page__/file' && req.method === 'POST') {
    const body = await readJson(req);
    pageState.files.set(normalize(body.path), Buffer.from(String(body.text ?? ''), 'utf8'));
    return ok(res, null);
  }
  if (path === '/__page__/state') {
    return ok(res, {
      requests: pageState.requests,
      proxied: pageState.proxied,
      streams: pageState.streams.size,
      files: Object.fromEntries([...pageState.files].map(([k, v]) => [k, v.toString('base64')])),
      dirs: [...pageState.dirs],
    });
  }
  return fail(res, 404, 'not_found', 'no control route');
}
