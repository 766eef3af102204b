// Stand-in for the local agent server, for tests only. Node built-ins only.
//
// Started like a unit does:   node server.mjs serve --host H --port P --data-dir D (or --name=value)
// or like the shell's child:  node server.mjs   with HOST, PORT, DATA_DIR, ADMIN_API_KEY,
//                             TENANT_API_KEY, TENANT_ID, WORKSPACE, CORVANE_EXIT_WITH_PARENT,
//                             CORVANE_PARENT_PID in the environment.
//
// After it listens it writes, in the data directory, "admin.json" {"apiKey"}, the tenant's
// "tenants/<id>/config.json" {"apiKey"} and "server-port".
//
// Knobs (environment):
//   STANDIN_SLOW_MS=n              wait n ms before listening
//   STANDIN_SILENT_ONCE=path       the first server started with it makes that file and never
//                                  listens (a unit that does not answer, whatever the timing);
//                                  every later one listens at once
//   STANDIN_NEVER_HEALTHY=1        /healthz answers 503
//   STANDIN_UNHEALTHY_PORTS=a,b    /healthz answers 503 when listening on one of these ports
//   STANDIN_WRONG_BODY=1           /healthz answers 200 {"status":"OK"}
//   STANDIN_CRASH=1                exit with status 3 at once
//   STANDIN_ENGINE_VERSION=x.y.z   version for /api/v1/node/info (default: the "version" of the
//                                  package.json three, else two, folders above the entry script)
//   STANDIN_NO_FILES=1             write none of the files above
//   STANDIN_NO_PARENT_WATCH=1      ignore CORVANE_EXIT_WITH_PARENT, as a server that does not
//                                  watch its parent: only the shell itself can end it
//   STANDIN_HUB_URL=url            where "/hub-proxy/" forwards to
//
// SIGUSR2 closes the listening socket and drops every connection; the process lives on, as a
// server whose listener is gone while it still runs.
//
// Pages: a request this server does not know goes to handlePageRoute(req, res, ctx) of
// "./page-routes.mjs" beside this file when that file exists; otherwise 404.
// It never prints a key.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';

const env = process.env;
const here = path.dirname(fileURLToPath(import.meta.url));
const SHELL_ORIGIN = 'corvane://localhost';

if (env.STANDIN_CRASH === '1') {
  console.error('stand-in: crashing on purpose');
  process.exit(3);
}

// "--name value" or "--name=value", the first mention.
function argValue(name) {
  for (let i = 0; i < process.argv.length; i++) {
    const a = process.argv[i];
    if (a === name) return i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
    if (a.startsWith(`${name}=`)) return a.slice(name.length + 1);
  }
  return undefined;
}

const host = argValue('--host') ?? env.HOST ?? '127.0.0.1';
const port = Number(argValue('--port') ?? env.PORT ?? 8787);
const dataDir = path.resolve(argValue('--data-dir') ?? env.DATA_DIR ?? '.');
const tenantId = env.TENANT_ID || 'desktop';
const workspace = env.WORKSPACE ?? '';

function readKey(file) {
  try {
    const v = JSON.parse(fs.readFileSync(file, 'utf8')).apiKey;
    return typeof v === 'string' && v !== '' ? v : undefined;
  } catch {
    return undefined;
  }
}

const adminFile = path.join(dataDir, 'admin.json');
const tenantFile = path.join(dataDir, 'tenants', tenantId, 'config.json');
const adminKey = readKey(adminFile) ?? (env.ADMIN_API_KEY || crypto.randomBytes(24).toString('hex'));
const tenantKey = env.TENANT_API_KEY || readKey(tenantFile) || crypto.randomBytes(24).toString('hex');

function engineVersion() {
  if (env.STANDIN_ENGINE_VERSION) return env.STANDIN_ENGINE_VERSION;
  const entry = path.resolve(process.argv[1] ?? '.');
  for (const up of [3, 2]) {
    let dir = path.dirname(entry);
    for (let i = 1; i < up; i++) dir = path.dirname(dir);
    try {
      const v = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
      if (typeof v === 'string') return v;
    } catch {
      /* next */
    }
  }
  return '0.0.0';
}

const unhealthyPorts = (env.STANDIN_UNHEALTHY_PORTS ?? '')
  .split(',')
  .filter(Boolean)
  .map(Number);

function cors(req, res) {
  if (req.headers.origin === SHELL_ORIGIN) {
    res.setHeader('Access-Control-Allow-Origin', SHELL_ORIGIN);
    res.setHeader('Vary', 'Origin');
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type, Accept');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
  }
}

function bearer(req) {
  const h = req.headers.authorization ?? '';
  return h.startsWith('Bearer ') ? h.slice(7) : undefined;
}

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

let pageRoutes; // undefined: not looked up yet; null: none
async function pageRoute(req, res, ctx) {
  if (pageRoutes === undefined) {
    const file = path.join(here, 'page-routes.mjs');
    pageRoutes = fs.existsSync(file) ? await import(pathToFileURL(file).href) : null;
  }
  if (!pageRoutes || typeof pageRoutes.handlePageRoute !== 'function') return false;
  return Boolean(await pageRoutes.handlePageRoute(req, res, ctx));
}

const ctx = { adminKey, tenantKey, tenantId, dataDir, workspace, port, host };

const server = http.createServer(async (req, res) => {
  cors(req, res);
  if (req.method === 'OPTIONS') {
    res.writeHead(204);
    res.end();
    return;
  }
  const url = new URL(req.url, 'http://127.0.0.1');
  const key = bearer(req);
  switch (url.pathname) {
    case '/healthz':
      if (env.STANDIN_NEVER_HEALTHY === '1' || unhealthyPorts.includes(port)) return json(res, 503, { status: 'starting' });
      if (env.STANDIN_WRONG_BODY === '1') return json(res, 200, { status: 'OK' });
      return json(res, 200, { status: 'ok' });
    case '/api/v1/fleet/status':
      if (key !== adminKey) return json(res, 401, { error: 'unauthorized' });
      return json(res, 200, { ok: true, nodes: 1 });
    case '/api/v1/node/info': {
      if (key !== adminKey) return json(res, 401, { error: 'unauthorized' });
      // Chunked on purpose: the shell's client must undo the coding.
      const body = JSON.stringify({ data: { version: engineVersion(), workspace, dataDir, pid: process.pid } });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      const mid = Math.floor(body.length / 2);
      res.write(body.slice(0, mid));
      res.end(body.slice(mid));
      return;
    }
    default:
      try {
        if (await pageRoute(req, res, ctx)) return;
      } catch (e) {
        console.error('stand-in: page route failed:', e?.message ?? e);
        if (!res.headersSent) return json(res, 500, { error: 'page route failed' });
        return;
      }
      return json(res, 404, { error: 'not found' });
  }
});

function writeFiles() {
  if (env.STANDIN_NO_FILES === '1') return;
  fs.mkdirSync(path.dirname(tenantFile), { recursive: true });
  fs.writeFileSync(adminFile, JSON.stringify({ apiKey: adminKey }));
  fs.writeFileSync(tenantFile, JSON.stringify({ apiKey: tenantKey, id: tenantId }));
  fs.writeFileSync(path.join(dataDir, 'server-port'), `${port}\n`);
}

function watchParent() {
  if (env.CORVANE_EXIT_WITH_PARENT !== '1' || env.STANDIN_NO_PARENT_WATCH === '1') return;
  const ppid = Number(env.CORVANE_PARENT_PID);
  if (!ppid) return;
  setInterval(() => {
    try {
      process.kill(ppid, 0);
    } catch {
      console.error('stand-in: parent gone, exiting');
      process.exit(0);
    }
  }, 200).unref();
}

for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(sig, () => {
    console.error(`stand-in: ${sig}, exiting`);
    process.exit(0);
  });
}
watchParent();
process.on('SIGUSR2', () => {
  console.error('stand-in: SIGUSR2, closing the listener and living on');
  setInterval(() => {}, 1 << 30);
  server.close();
  server.closeAllConnections();
});

function silentOnce() {
  if (!env.STANDIN_SILENT_ONCE) return false;
  try {
    fs.writeFileSync(env.STANDIN_SILENT_ONCE, `${process.pid}\n`, { flag: 'wx' });
    return true;
  } catch {
    return false;
  }
}

if (silentOnce()) {
  setInterval(() => {}, 1 << 30);  // alive and silent until it is stopped
} else {
  setTimeout(() => {
    fs.mkdirSync(dataDir, { recursive: true });
    server.listen(port, host, () => {
      writeFiles();
      console.log(`stand-in agent server listening on ${host}:${port} data_dir=${dataDir}`);
    });
    server.on('error', (e) => {
      console.error(`stand-in: listen failed: ${e.code ?? e.message}`);
      process.exit(4);
    });
  }, Number(env.STANDIN_SLOW_MS ?? 0));
}
