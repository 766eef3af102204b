// Shared pieces of the page suites: static server for the built pages, the
// stand-in agent server, hub and gateway, chromium, and the stand-in shell bridge.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { handlePageRoute, pageState } from '../standins/agent-server/page-routes.mjs';
import { startHub } from '../standins/hub/server.mjs';
import { startGateway } from '../standins/gateway/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
export const dist = path.join(repo, 'portal/dist');
const require = createRequire(path.join(repo, 'portal/package.json'));
const { chromium } = require('playwright-core');

export const artifacts = process.env.CV_ARTIFACTS_DIR ?? path.join(repo, 'build/artifacts/portal');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json' };

export async function serveDist() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file = path.join(dist, path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(dist)) file = path.join(dist, 'index.html');
    if (!fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      // Route paths that are not files get the entry page, as the shell does.
      file = path.extname(url.pathname) ? null : path.join(dist, 'index.html');
    }
    if (!file) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export const KEYS = { admin: 'admin-key-1', tenant: 'tenant-key-1' };

export async function startAgent(hubUrl) {
  const ctx = { acceptKeys: [KEYS.admin, KEYS.tenant], hubUrl };
  const server = http.createServer((req, res) => {
    if (!handlePageRoute(req, res, ctx)) {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  const post = async (p, body) => {
    const r = await fetch(url + p, { method: 'POST', body: JSON.stringify(body ?? null) });
    return (await r.json()).data;
  };
  return {
    url,
    ctx,
    state: pageState,
    post,
    reset: () => post('/__page__/reset'),
    sessions: (list) => post('/__page__/sessions', list),
    notify: (n) => post('/__page__/notify', n),
    close: async () => {
      for (const s of pageState.streams) s.end();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

export { startHub, startGateway };

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--allow-file-access-from-files',
    ],
  });
}

/**
 * The stand-in for the shell's page bridge and init script. `answers` maps a
 * command to {value}, {error}, {pending: true} or {queue: [...]} (each entry one
 * of the former; the last one repeats). Unknown commands reject like the shell.
 */
function installShell(cfg) {
  if (cfg.globals) Object.assign(window, cfg.globals);
  if (cfg.storage && !sessionStorage.getItem('__cv_seeded')) {
    sessionStorage.setItem('__cv_seeded', '1');
    for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  }
  if (cfg.noBridge) return;
  const calls = [];
  const handlers = {};
  window.__cvCalls = calls;
  window.__cvAnswers = cfg.answers ?? {};
  window.__cvHandlers = handlers;
  window.__cvEmit = (name, payload) => (handlers[name] ?? []).slice().forEach((h) => h({ event: name, payload }));
  const settle = (a, cmd) => {
    if (a === undefined) return Promise.reject(`Command ${cmd} not found`);
    if (a.queue) return settle(a.queue.length > 1 ? a.queue.shift() : a.queue[0], cmd);
    if (a.pending) return new Promise(() => {});
    if ('error' in a) return Promise.reject(a.error);
    return Promise.resolve(a.value);
  };
  window.__CV_SHELL__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args: args ?? null });
        return settle(window.__cvAnswers[cmd], cmd);
      },
    },
    event: {
      listen(name, handler) {
        (handlers[name] ??= []).push(handler);
        return Promise.resolve(() => {
          handlers[name] = handlers[name].filter((h) => h !== handler);
        });
      },
    },
    app: { getVersion: () => Promise.resolve(cfg.version ?? '0.3.23') },
  };
}

export async function openPage(browser, url, cfg = {}, viewport = { width: 1100, height: 720 }) {
  const context = await browser.newContext({ viewport, locale: cfg.locale ?? 'en-US', colorScheme: cfg.colorScheme ?? 'light' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'warning' || m.type() === 'warn') errors.push(`warn: ${m.text()}`);
  });
  if (cfg.clock) {
    // A paused clock: a busy machine must not move the page's timers between two steps of a case.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.addInitScript(installShell, cfg);
  await page.goto(url);
  page.cvLog = errors;
  return { page, context };
}

export const calls = (page, cmd) => page.evaluate((c) => window.__cvCalls.filter((x) => !c || x.cmd === c), cmd);
export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__cvEmit(n, p), [name, payload]);
export const setAnswer = (page, cmd, answer) => page.evaluate(([c, a]) => (window.__cvAnswers[c] = a), [cmd, answer]);

export async function shot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), omitBackground: true });
}

export async function until(fn, what, timeout = 5000) {
  const start = Date.now();
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function assert(cond, msg) {
  if (!cond) throw new Error(`assertion failed: ${msg}`);
}

export function eq(actual, expected, msg) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${msg}: expected ${e}, got ${a}`);
}

/** Runs named cases one after another and prints a summary; returns the failure count. */
export async function run(cases, filter) {
  let failed = 0;
  for (const [name, fn] of cases) {
    if (filter && !name.includes(filter)) continue;
    const t0 = Date.now();
    try {
      await fn();
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
    }
  }
  return failed;
}
