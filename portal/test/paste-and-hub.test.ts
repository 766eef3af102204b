import { afterEach, describe, expect, test, vi } from 'vitest';
import { buildPastePlan, clipboardAnnouncesFiles, MAX_PASTE_BYTES, uniqueTopName, uploadPlan } from '../src/shared/paste';
import { hubRequest, setAccountFailureHandler } from '../src/shared/hub-http';

afterEach(() => vi.restoreAllMocks());

// The shell's side of the paste commands, as the page sees it.
function shell(answers: Record<string, unknown>) {
  const calls: Array<[string, unknown]> = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a.message;
    return typeof a === 'function' ? (a as (x: unknown) => unknown)(args) : a;
  };
  return { invoke, calls };
}

describe('paste plan', () => {
  test('no paths, a failing clipboard or a non-list give no plan', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await buildPastePlan(shell({ clipboard_paths: [] }).invoke)).toBeNull();
    expect(await buildPastePlan(shell({ clipboard_paths: 'x' }).invoke)).toBeNull();
    expect(await buildPastePlan(shell({ clipboard_paths: new Error('denied') }).invoke)).toBeNull();
    expect(warn).toHaveBeenCalledWith('[desktop] 读取剪贴板文件失败:', 'denied');
    expect(await buildPastePlan(null)).toBeNull();
    expect(await buildPastePlan(shell({ clipboard_paths: ['/a'], scan_local_paths: { files: 'x', dirs: null } }).invoke)).toBeNull();
  });

  test('scan results become the plan; uploads skip large files and report failures', async () => {
    const s = shell({
      clipboard_paths: ['/home/u/docs'],
      scan_local_paths: {
        files: [
          { path: 'docs/a.txt', abs: '/home/u/docs/a.txt', size: 3 },
          { path: 'docs/big.bin', abs: '/home/u/docs/big.bin', size: MAX_PASTE_BYTES + 1 },
          { path: 'docs/gone.txt', abs: '/home/u/docs/gone.txt', size: 1 },
          { path: 'docs/weird', abs: '/home/u/docs/weird', size: MAX_PASTE_BYTES },
        ],
        dirs: ['docs/empty'],
        skipped: 'many',
      },
      read_local_file: (a: unknown) => {
        const p = (a as { path: string }).path;
        if (p.endsWith('gone.txt')) throw 'file vanished';
        if (p.endsWith('weird')) return 42;
        return 'YWJj';
      },
    });
    const plan = await buildPastePlan(s.invoke);
    expect(plan).toMatchObject({ dirs: ['docs/empty'], skipped: 0 });
    expect(s.calls[1]).toEqual(['scan_local_paths', { paths: ['/home/u/docs'] }]);
    const written: Array<[string, string]> = [];
    const dirs: string[] = [];
    const report = await uploadPlan(plan!, { writeFile: async (p, b) => void written.push([p, b]), makeDir: async (p) => void dirs.push(p) }, (p) => p.replace(/^docs/, 'docs-2'), s.invoke);
    expect(written).toEqual([['docs-2/a.txt', 'YWJj']]);
    expect(dirs).toEqual(['docs-2/empty']);
    expect(report.tooLarge).toEqual(['docs-2/big.bin']);
    expect(report.failed).toEqual([
      { path: 'docs-2/gone.txt', error: 'file vanished' },
      { path: 'docs-2/weird', error: '读取本机文件失败' },
    ]);
    expect(s.calls.filter((c) => c[0] === 'read_local_file').map((c) => (c[1] as { path: string }).path)).not.toContain('/home/u/docs/big.bin');
  });

  test('reading without the shell fails with its text', async () => {
    const r = await uploadPlan({ files: [{ path: 'a', abs: '/a', size: 1 }], dirs: [], skipped: 0 }, { writeFile: async () => {}, makeDir: async () => {} }, undefined, null);
    expect(r.failed).toEqual([{ path: 'a', error: '当前不在桌面端，无法读取本机文件' }]);
  });

  test('clipboard announcements and unique names', () => {
    expect(clipboardAnnouncesFiles(['Files'], '', 0)).toBe(true);
    expect(clipboardAnnouncesFiles(['text/uri-list'], 'file:///home/u/x\r\n', 0)).toBe(true);
    expect(clipboardAnnouncesFiles(['text/uri-list'], 'https://x', 0)).toBe(false);
    expect(clipboardAnnouncesFiles(['Files'], '', 1)).toBe(false);
    expect(uniqueTopName('a.txt', new Set(['a.txt', 'a-2.txt']))).toBe('a-3.txt');
    expect(uniqueTopName('folder', new Set(['folder']))).toBe('folder-2');
    expect(uniqueTopName('.env', new Set(['.env']))).toBe('.env-2');
    expect(uniqueTopName('new', new Set(['old']))).toBe('new');
  });
});

describe('hub requests', () => {
  const res = (status: number, body: string) => new Response(body, { status });

  test.each([
    ['success yields data', [res(200, '{"data":{"x":1}}')], { x: 1 }, 1],
    ['empty body is null data', [res(200, '')], undefined, 1],
    ['server errors are retried', [res(502, ''), res(500, '{}'), res(200, '{"data":2}')], 2, 3],
    ['bad JSON is retried then fails', [res(200, '<html>'), res(200, '<html>'), res(200, '<html>')], 'Hub 响应非法（HTTP 200）', 3],
    ['4xx fails at once with the envelope message', [res(403, '{"error":{"code":"forbidden","message":"no access"}}')], 'no access', 1],
    ['4xx without envelope', [res(404, '')], 'HTTP 404', 1],
  ])('%s', async (_n, answers, expected, tries) => {
    const queue = [...answers];
    const fetchImpl = vi.fn(async () => queue.shift()!) as unknown as typeof fetch;
    const sleeps: number[] = [];
    const p = hubRequest('https://hub', '/api/hub/x', { fetchImpl, random: () => 0.5, sleep: async (ms) => void sleeps.push(ms) });
    if (typeof expected === 'string') await expect(p).rejects.toThrow(expected);
    else expect(await p).toEqual(expected);
    expect(fetchImpl).toHaveBeenCalledTimes(tries);
    expect(sleeps).toEqual([400, 700].slice(0, tries - 1));
  });

  test('network failures are retried; POST is tried once; bearer and JSON headers', async () => {
    const seen: RequestInit[] = [];
    const fetchImpl = vi.fn(async (_u: string, init: RequestInit) => {
      seen.push(init);
      throw new TypeError('connection refused');
    }) as unknown as typeof fetch;
    await expect(hubRequest('https://hub', '/api/hub/x', { fetchImpl, token: 'T', sleep: async () => {} })).rejects.toThrow('connection refused');
    expect(fetchImpl).toHaveBeenCalledTimes(3);
    await expect(hubRequest('https://hub', '/api/hub/x', { fetchImpl, method: 'POST', body: { a: 1 }, sleep: async () => {} })).rejects.toThrow();
    expect(fetchImpl).toHaveBeenCalledTimes(4);
    expect(seen[0].headers).toEqual({ Authorization: 'Bearer T' });
    expect(seen[3].headers).toEqual({ 'Content-Type': 'application/json' });
  });

  test('account failures reach the registered handler outside the auth paths', async () => {
    const hits: Array<[number | undefined, string | undefined]> = [];
    setAccountFailureHandler((s, c) => hits.push([s, c]));
    const f = (status: number, code: string) => (async () => res(status, JSON.stringify({ error: { code, message: 'm' } }))) as unknown as typeof fetch;
    await expect(hubRequest('https://hub', '/api/hub/x', { fetchImpl: f(401, 'x') })).rejects.toThrow('m');
    await expect(hubRequest('https://hub', '/api/hub/x', { fetchImpl: f(403, 'account_disabled') })).rejects.toThrow('m');
    await expect(hubRequest('https://hub', '/api/hub/auth/login', { fetchImpl: f(401, 'unauthorized') })).rejects.toThrow('m');
    await expect(hubRequest('https://hub', '/api/hub/x', { fetchImpl: f(403, 'forbidden') })).rejects.toThrow('m');
    expect(hits).toEqual([
      [401, 'x'],
      [403, 'account_disabled'],
    ]);
    setAccountFailureHandler(null);
  });
});
