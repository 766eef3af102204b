import { describe, expect, test } from 'vitest';
import { localNodeAccess } from '../src/shared/node-access';
import { base64UrlNoPad, rewriteHubBase } from '../src/shared/hub-address';
import { routeForTarget } from '../src/shared/open-target';
import { matchRoute, resetReloadPath, usesHashRouting } from '../src/shared/router';
import { pickLang, translate } from '../src/shared/i18n';
import { kb, progressView, snoozeCovers } from '../src/shared/update-logic';
import { platformWord } from '../src/shared/desktop';
import { BlockSplitter, hubBlockData, parseNodeBlock } from '../src/shared/sse';
import { TEXTS } from '../src/shared/texts';

describe('LocalNodeAccess', () => {
  test.each([
    [{ __CV_HTTP__: 'http://127.0.0.1:8787/', __CV_ADMIN_KEY__: 'adm', __CV_API_KEY__: 'ten' }, { endpoint: 'http://127.0.0.1:8787', apiKey: 'adm', admin: true }],
    [{ __CV_HTTP__: 'http://127.0.0.1:8787//', __CV_API_KEY__: 'ten' }, { endpoint: 'http://127.0.0.1:8787/', apiKey: 'ten', admin: false }],
    [{ __CV_HTTP__: 'http://h', __CV_ADMIN_KEY__: '', __CV_API_KEY__: 'ten' }, { endpoint: 'http://h', apiKey: 'ten', admin: false }],
    [{ __CV_HTTP__: '', __CV_ADMIN_KEY__: 'adm' }, null],
    [{ __CV_ADMIN_KEY__: 'adm' }, null],
    [{ __CV_HTTP__: 'http://h', __CV_ADMIN_KEY__: '', __CV_API_KEY__: '' }, null],
  ])('%o', (globals, expected) => {
    const a = localNodeAccess(globals);
    if (expected === null) expect(a).toBeNull();
    else {
      expect(a?.descriptor.endpoint).toBe(expected.endpoint);
      expect(a?.apiKey).toBe(expected.apiKey);
      expect(a?.descriptor.admin).toBe(expected.admin);
    }
  });

  test('descriptor defaults: id "local", fixed label, platform only when given', () => {
    const a = localNodeAccess({ __CV_HTTP__: 'http://h', __CV_API_KEY__: 'k' })!;
    expect(a.descriptor).toEqual({ id: 'local', label: 'Corvane Local', mode: 'http', endpoint: 'http://h', managed: true, admin: false });
    expect('platform' in a.descriptor).toBe(false);
    const b = localNodeAccess({ __CV_HTTP__: 'http://h', __CV_API_KEY__: 'k', __CV_NODE_ID__: 'n9', __CV_PLATFORM__: 'linux' })!;
    expect(b.descriptor.id).toBe('n9');
    expect(b.descriptor.platform).toBe('linux');
  });

  test('platform word', () => {
    expect(platformWord('linux', 'Mozilla (Macintosh)')).toBe('linux');
    expect(platformWord(undefined, 'Mozilla (Macintosh)')).toBe('macos');
    expect(platformWord(undefined, 'Mozilla (X11; Linux)')).toBe('');
  });
});

describe('hub address rewrite', () => {
  const ep = 'http://127.0.0.1:8787';
  test('base64url without padding', () => {
    expect(base64UrlNoPad('ab?')).toBe('YWI_');
    expect(base64UrlNoPad('a')).toBe('YQ');
    expect(base64UrlNoPad('\u00ff\u00fe>')).toBe(Buffer.from('\u00ff\u00fe>', 'utf8').toString('base64url'));
  });
  test.each([
    ['https://hub.example.com', `${ep}/hub-proxy/${Buffer.from('https://hub.example.com').toString('base64url')}`],
    ['https://hub.example.com/', `${ep}/hub-proxy/${Buffer.from('https://hub.example.com').toString('base64url')}`],
    ['HTTP://Other:9/x', `${ep}/hub-proxy/${Buffer.from('HTTP://Other:9/x').toString('base64url')}`],
    [ep, ep],
    [ep + '/', ep],
    [ep + '/api', ep + '/api'],
    [ep + '0', `${ep}/hub-proxy/${Buffer.from(ep + '0').toString('base64url')}`],
    ['/relative', '/relative'],
    ['ftp://x', 'ftp://x'],
  ])('%s', (base, expected) => {
    expect(rewriteHubBase(base, ep)).toBe(expected);
  });
});

describe('routes', () => {
  test.each([
    [{ kind: 'workspace' }, '/workspace'],
    [{ kind: 'session', nodeId: null, projectId: '', sessionId: 's' }, '/workspace'],
    [{ kind: 'session', nodeId: null, projectId: 'p' }, '/workspace'],
    [{ kind: 'session', nodeId: null, projectId: 'p 1', sessionId: 's/2' }, '/local/sessions/p/p%201/s/s%2F2'],
    [{ kind: 'session', nodeId: '', projectId: 'p', sessionId: 's' }, '/local/sessions/p/p/s/s'],
    [{ kind: 'session', nodeId: 'n1', projectId: 'p', sessionId: 's' }, '/fleets/f%231/nodes/n1/sessions/p/p/s/s'],
    [{ kind: 'session', nodeId: 'n-hub', projectId: 'p', sessionId: 's' }, '/fleets/hubfleet/nodes/n-hub/sessions/p/p/s/s'],
    [{ kind: 'session', nodeId: 'n-none', projectId: 'p', sessionId: 's' }, '/workspace'],
    [{ kind: 'session', nodeId: 'n-fail', projectId: 'p', sessionId: 's' }, '/workspace'],
  ])('target %o -> %s', async (target, route) => {
    const fleets = [
      { id: 'shared', nodes: ['n1', 'n-hub'] },
      { id: 'f#1', nodes: ['n1'] },
    ];
    const hub = async (node: string) => {
      if (node === 'n-fail') throw new Error('offline');
      return node === 'n-hub' ? 'hubfleet' : null;
    };
    expect(await routeForTarget(target, fleets, hub)).toBe(route);
  });

  test('a node in no fleet while signed out goes to the workspace', async () => {
    expect(await routeForTarget({ kind: 'session', nodeId: 'n', projectId: 'p', sessionId: 's' }, [], null)).toBe('/workspace');
  });

  test('matching and the fragment rule', () => {
    expect(matchRoute('/local/sessions/p/p%201/s/s%2F2')).toEqual({ view: 'localSession', projectId: 'p 1', sessionId: 's/2' });
    expect(matchRoute('/fleets/f/nodes/n/sessions/p/p/s/s')).toEqual({ view: 'fleetSession', fleetId: 'f', nodeId: 'n', projectId: 'p', sessionId: 's' });
    expect(matchRoute('/nope').view).toBe('notFound');
    expect(usesHashRouting('corvane:')).toBe(true);
    expect(usesHashRouting('file:')).toBe(true);
    expect(usesHashRouting('https:')).toBe(false);
    expect(resetReloadPath('/index.html')).toBe('/');
    expect(resetReloadPath('/workspace')).toBe('/');
    expect(resetReloadPath('/a/b/c')).toBe('/a/b/');
    expect(resetReloadPath('')).toBe('/');
  });
});

describe('languages and texts', () => {
  test.each([
    ['ja', ['zh-CN'], 'ja'],
    ['xx', ['zh-Hant-TW'], 'zh-TW'],
    [null, ['zh_hk'], 'zh-TW'],
    [null, ['ZH-mo'], 'zh-TW'],
    [null, ['zh-CN'], 'zh'],
    [null, ['fr-FR', 'es-MX'], 'es'],
    [null, ['KO_kr'], 'ko'],
    [null, ['fr', 'de'], 'en'],
    [null, [], 'en'],
  ])('stored %s, preferred %o -> %s', (stored, preferred, lang) => {
    expect(pickLang(stored, preferred)).toBe(lang);
  });

  test('placeholders and missing keys', () => {
    expect(translate('zh', 'bubble.more', { n: 3 })).toBe('还有 3 个…');
    expect(translate('es', 'bubble.openSession', { name: 'x' })).toBe('Abrir «x»');
    expect(translate('en', 'no.such.key')).toBe('no.such.key');
    expect(translate('en', 'update.downloading', { got: '1 KB' })).toBe('Downloading 1 KB / {total}');
  });

  test('every language carries every key', () => {
    const keys = Object.keys(TEXTS.en).sort();
    for (const lang of ['zh', 'zh-TW', 'ja', 'ko', 'es'] as const) {
      expect(Object.keys(TEXTS[lang]).sort()).toEqual(keys);
      for (const k of keys) expect(TEXTS[lang][k], `${lang} ${k}`).not.toBe('');
    }
  });
});

describe('update progress', () => {
  test.each([
    [1536, '2 KB'],
    [1048576000, '1,024,000 KB'],
    [0, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
  ])('KB(%d) = %s', (n, s) => expect(kb(n)).toBe(s));

  test.each([
    [{ phase: 'downloading', downloaded: 1536, total: null }, 'update.downloadingUnknown', { got: '2 KB' }, null, true],
    [{ phase: 'downloading', downloaded: 1536, total: 0 }, 'update.downloadingUnknown', { got: '2 KB' }, null, true],
    [{ phase: 'downloading', downloaded: 512, total: 2048 }, 'update.downloading', { got: '1 KB', total: '2 KB' }, 25, false],
    [{ phase: 'downloading', downloaded: 5000, total: 2048 }, 'update.downloading', { got: '5 KB', total: '2 KB' }, 100, false],
    [{ phase: 'downloaded', downloaded: 3072, total: null }, 'update.downloaded', { size: '3 KB' }, null, true],
    [{ phase: 'downloaded', downloaded: 3072, total: 4096 }, 'update.downloaded', { size: '4 KB' }, 75, false],
    [{ phase: 'installing', downloaded: 4096, total: 4096 }, 'update.installingPhase', {}, 100, true],
  ])('%o', (p, key, vars, percent, indeterminate) => {
    const v = progressView({ version: '1', ...p } as never);
    expect(v).toEqual({ failed: false, labelKey: key, vars, percent, indeterminate });
  });

  test('failed phase shows only the failure text', () => {
    expect(progressView({ version: '1', phase: 'failed', downloaded: 10, total: 20 }).failed).toBe(true);
  });

  test('postponement covers only its version until it expires', () => {
    const rec = JSON.stringify({ version: '1.2.0', until: 1000 });
    expect(snoozeCovers('1.2.0', 999, rec)).toBe(true);
    expect(snoozeCovers('1.2.0', 1000, rec)).toBe(false);
    expect(snoozeCovers('1.3.0', 0, rec)).toBe(false);
    expect(snoozeCovers('1.2.0', 0, '{bad')).toBe(false);
    expect(snoozeCovers('1.2.0', 0, JSON.stringify({ version: '1.2.0', until: '5000' }))).toBe(false);
    expect(snoozeCovers('1.2.0', 0, null)).toBe(false);
  });
});

describe('event streams', () => {
  test('agent server blocks: fields, comments, joined data', () => {
    const split = new BlockSplitter();
    const blocks = [...split.push(': hello\n\nid: 1\nevent: msg\ndata: {"a":\ndata:1}\n\ndata'), ...split.push(':x\n\n')];
    expect(blocks.map(parseNodeBlock)).toEqual([null, { id: '1', event: 'msg', data: '{"a":1}' }, { data: 'x' }]);
    expect(parseNodeBlock('id: 5')).toBeNull();
    expect(parseNodeBlock('data')).toEqual({ data: '' });
  });

  test('hub blocks: data lines trimmed and joined with line feeds', () => {
    expect(hubBlockData('event: x\ndata:  {"a":\ndata: 1} ')).toBe('{"a":\n1}');
    expect(hubBlockData('event: ping')).toBeNull();
  });
});
