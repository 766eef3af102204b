// Stand-in for the maker's cloud hub: the HTTP paths the pages use.
import http from 'node:http';

/**
 * startHub({ token, gatewayUrl, auth, fleets, nodeFleets }) -> { url, state, pushNotification, close }
 * Requests must carry "Bearer <token>".
 */
export async function startHub(opts = {}) {
  const token = opts.token ?? 'hub-token';
  const state = {
    requests: [],
    streams: new Set(),
    recent: [],
    credential: () => ({
      url: opts.gatewayUrl,
      auth: Buffer.from(opts.auth ?? `AUTH:${token}`).toString('base64'),
      scope: opts.scope ?? ['fleet:f1'],
      expires: Date.now() + 3_600_000,
    }),
    fleets: opts.fleets ?? [{ id: 'f1', nodes: ['node-remote'] }],
    nodeFleets: opts.nodeFleets ?? {},
  };
  const send = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    state.requests.push({ method: req.method, path: url.pathname + url.search, authorization: req.headers.authorization ?? null });
    if (req.headers.authorization !== `Bearer ${token}`) return send(res, 401, { error: { code: 'unauthorized', message: 'bad token' } });
    if (url.pathname === '/api/hub/realtime-credential') {
      return send(res, 200, { data: { credential: state.credential(), fleets: state.fleets } });
    }
    if (url.pathname === '/api/hub/notifications/stream') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': open\n\n');
      state.streams.add(res);
      req.on('close', () => state.streams.delete(res));
      return;
    }
    if (url.pathname === '/api/hub/notifications') return send(res, 200, { data: { items: state.recent } });
    const m = /^\/api\/hub\/nodes\/([^/]+)$/.exec(url.pathname);
    if (m) {
      const fleetId = state.nodeFleets[decodeURIComponent(m[1])];
      return fleetId ? send(res, 200, { data: { fleetId } }) : send(res, 404, { error: { code: 'not_found', message: 'no node' } });
    }
    return send(res, 404, { error: { code: 'not_found', message: 'no route' } });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    state,
    pushNotification(n) {
      state.recent.push(n);
      for (const s of state.streams) s.write(`data: ${JSON.stringify(n)}\n\n`);
    },
    async close() {
      for (const s of state.streams) s.end();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}
