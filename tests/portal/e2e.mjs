// Behaviour of the built console and task-ball pages in chromium, with a
// stand-in shell bridge and stand-in agent server, hub and gateway.
import path from 'node:path';
import {
  assert, calls, dist, emit, eq, KEYS, launch, openPage, run, serveDist, setAnswer, shot, startAgent, startGateway, startHub, until,
} from './harness.mjs';

const HUB_TOKEN = 'hub-token-1';

const web = await serveDist();
const gateway = await startGateway({ auth: `AUTH:${HUB_TOKEN}` });
const hub = await startHub({ token: HUB_TOKEN, gatewayUrl: gateway.url, nodeFleets: { 'node-far': 'f-far' } });
const agent = await startAgent(hub.url);
const browser = await launch();

const shellGlobals = () => ({
  __CV_HTTP__: agent.url + '/',
  __CV_API_KEY__: KEYS.tenant,
  __CV_ADMIN_KEY__: KEYS.admin,
  __CV_MODE__: 'desktop',
  __CV_PLATFORM__: 'linux',
});

const baseAnswers = () => ({
  attention_request_permission: { value: true },
  notify_attention: { value: true },
  app_version: { value: '0.3.23' },
  get_autostart: { value: false },
  get_keep_awake: { value: true },
  set_autostart: { value: true },
  set_keep_awake: { value: null },
  debug_info: { value: { version: '0.3.23', dataDir: '/home/u/.corvane_data', workspace: '/home/u/Corvane', exePath: '/opt/c', legacyInstalls: [], pendingUpdate: null } },
  check_for_update: { value: null },
  download_update: { value: null },
  clear_pending_update: { value: null },
  clipboard_paths: { value: [] },
  save_download_file: { value: null },
});

async function consolePage(cfg = {}, route = '/workspace') {
  await agent.reset();
  return openPage(browser, web.url + route, { ...cfg, globals: shellGlobals(), answers: { ...baseAnswers(), ...(cfg.answers ?? {}) } });
}

const text = (page, sel) => page.locator(sel).first().innerText();

// Headless chromium always reports focus; the window manager's focus is emulated here.
const blur = (page) => page.evaluate(() => {
  document.hasFocus = () => false;
});

const consoleCases = [
  ['console: desktop look, drag regions, permission request', async () => {
    const { page, context } = await consolePage();
    await page.waitForSelector('.cv-topbar');
    eq(await page.title(), 'Corvane', 'title');
    const cls = await page.evaluate(() => document.documentElement.className);
    assert(cls.includes('is-desktop') && !cls.includes('is-macos') && !cls.includes('is-windows'), `root classes ${cls}`);
    const marked = await page.evaluate(() => [...document.querySelectorAll('[data-cv-drag-region]')].map((e) => e.className));
    eq(marked, ['cv-topbar', 'cv-topbar-row', 'cv-brand', 'cv-nav', 'cv-user', 'cv-topbar-extra'], 'drag regions');
    await page.click('[data-testid=account-button]');
    eq(await page.locator('.cv-signin').getAttribute('data-cv-drag-region'), '', 'the sign-in surface is a drag region');
    await page.click('[data-testid=account-button]');
    eq((await calls(page, 'attention_request_permission')).length, 1, 'permission asked once');
    assert(await page.locator('a.cv-nav-item', { hasText: 'This computer' }).count(), 'local nav item');
    eq(await text(page, '[data-testid=version-badge]'), 'v0.3.23', 'version badge from the version query');
    eq((await calls(page, 'app_version')).length, 0, 'app_version only when the query gives nothing');
    await shot(page, 'console-workspace');
    await context.close();
  }],

  ['console: outside the shell no drag marks, no desktop section, in-page ball', async () => {
    await agent.reset();
    const { page, context } = await openPage(browser, web.url + '/help', { noBridge: true });
    await page.waitForSelector('.cv-topbar');
    eq(await page.locator('[data-cv-drag-region]').count(), 0, 'no drag marks');
    eq(await page.locator('a.cv-nav-item', { hasText: 'This computer' }).count(), 0, 'no local item without access');
    eq(await page.locator('[data-testid=faq-close]').count(), 0, 'desktop FAQ hidden');
    eq(await page.locator('iframe.cv-inpage-ball').count(), 1, 'in-page ball');
    await page.click('[data-testid=account-button]');
    eq(await page.locator('[data-testid=desktop-section]').count(), 0, 'no desktop section');
    eq(await page.locator('.cv-signin').count(), 1, 'sign-in form shown');
    eq(await page.locator('[data-cv-drag-region]').count(), 0, 'no drag mark on the sign-in either');
    await page.goto(web.url + '/local');
    await page.waitForSelector('[data-view=local]');
    eq(await page.locator('[data-testid=local-link]').count(), 0, 'no linking without the local node');
    await context.close();
  }],

  ['console: linking this computer leads to the sign-in', async () => {
    const { page, context } = await consolePage({}, '/local');
    await page.waitForSelector('[data-testid=local-link]');
    eq(await text(page, '[data-testid=local-link]'), 'Link this computer', 'action text');
    eq(await page.locator('[data-testid=account-menu]').count(), 0, 'menu closed before the click');
    await page.click('[data-testid=local-link]');
    await page.waitForSelector('[data-testid=account-menu] .cv-signin');
    await shot(page, 'console-local-link');
    await page.fill('[name=hubBase]', hub.url);
    await page.fill('[name=hubToken]', HUB_TOKEN);
    await page.click('.cv-signin button[type=submit]');
    await until(async () => (await page.locator('[data-testid=local-link]').count()) === 0, 'nothing to link once signed in');
    await page.click('[data-testid=account-button]');
    await page.click('text=Sign out');
    await page.waitForSelector('[data-testid=local-link]');
    await context.close();
    // Later cases wait for their own connection's frames.
    gateway.received.length = 0;
  }],

  ['console: desktop switches show the answers', async () => {
    const { page, context } = await consolePage();
    await page.click('[data-testid=account-button]');
    await page.waitForSelector('[data-testid=desktop-section]');
    await until(async () => (await page.locator('[data-testid=switch-keepawake] input').isChecked()) === true, 'keep-awake on');
    eq(await page.locator('[data-testid=switch-autostart] input').isChecked(), false, 'autostart off');
    await page.click('[data-testid=switch-autostart] input');
    await until(() => page.locator('[data-testid=switch-autostart] input').isChecked(), 'autostart shows the answer true');
    await page.click('[data-testid=switch-keepawake] input');
    await until(async () => !(await page.locator('[data-testid=switch-keepawake] input').isChecked()), 'null counts as off');
    eq((await calls(page, 'set_autostart')).map((c) => c.args), [{ enabled: true }], 'set_autostart args');
    eq((await calls(page, 'set_keep_awake')).map((c) => c.args), [{ enabled: false }], 'set_keep_awake args');
    await shot(page, 'console-account-menu');
    await context.close();
  }],

  ['console: About shows version, warnings and the check result', async () => {
    const { page, context } = await consolePage({
      answers: {
        debug_info: { value: { version: '0.3.23', dataDir: '/d', workspace: '/w', legacyInstalls: [], pendingUpdate: { version: '0.4.0', exe: '/x', at: 1 } } },
        check_for_update: { queue: [{ error: 'network down' }, { value: { version: '0.4.0', notes: '' } }] },
        install_update: { error: 'install broke' },
      },
    });
    await page.click('[data-testid=account-button]');
    await page.waitForSelector('[data-testid=alert-not-applied]');
    eq(await text(page, '[data-testid=alert-not-applied]'), 'Last update did not take effect: running 0.3.23, expected 0.4.0. Start the app from the new install folder and uninstall the old version, then retry', 'not-applied alert');
    eq(await page.locator('[data-testid=alert-legacy]').count(), 0, 'no legacy alert for an empty list');
    assert((await text(page, '[data-testid=about]')).includes('Version v0.3.23'), 'about version');
    await page.click('text=Check for updates');
    await page.waitForSelector('text=Update check failed. Please try again later.');
    await page.click('text=Check for updates');
    await page.waitForSelector('text=New version 0.4.0');
    eq((await calls(page, 'download_update')).length, 1, 'download started');
    await page.click('text=Restart to update');
    await page.waitForSelector('text=Update failed. Check your network and retry.');
    eq(await page.evaluate(() => localStorage.getItem('corvane.update.installed')), null, 'About stores no installation note');
    await page.click('.cv-about-update >> text=Later');
    await page.waitForSelector('.cv-about >> text=You\'re on the latest version');
    eq(JSON.parse(await page.evaluate(() => localStorage.getItem('corvane.update.snoozed'))).version, '0.4.0', 'postponed');
    eq((await calls(page, 'clear_pending_update')).length, 1, 'clear_pending_update');
    await context.close();
  }],

  ['console: open-target routes', async () => {
    const { page, context } = await consolePage();
    await page.waitForSelector('.cv-topbar');
    await emit(page, 'cv://open-target', { kind: 'session', nodeId: null, projectId: 'p 1', sessionId: 's/2' });
    await until(async () => (await page.evaluate(() => location.pathname)) === '/local/sessions/p/p%201/s/s%2F2', 'local session route');
    eq(await text(page, '[data-param=sessionId]'), 's/2', 'session id shown');
    await emit(page, 'cv://open-target', { kind: 'other' });
    await emit(page, 'cv://open-target', null);
    await emit(page, 'cv://open-target', { kind: 'workspace' });
    await until(async () => (await page.evaluate(() => location.pathname)) === '/workspace', 'workspace route');
    await context.close();
  }],

  ['console: fragment routing under a non-http scheme', async () => {
    const { page, context } = await openPage(browser, 'file://' + path.join(dist, 'index.html'), { globals: shellGlobals(), answers: baseAnswers() });
    await page.waitForSelector('.cv-topbar');
    await emit(page, 'cv://open-target', { kind: 'session', nodeId: null, projectId: 'p', sessionId: 's' });
    await until(async () => (await page.evaluate(() => location.hash)) === '#/local/sessions/p/p/s/s', 'hash route');
    assert((await page.evaluate(() => location.pathname)).endsWith('/index.html'), 'page stays the entry page');
    await page.click('a.cv-nav-item >> text=Help');
    eq(await page.evaluate(() => location.hash), '#/help', 'navigation changes only the fragment');
    await context.close();
  }],

  ['console: manual check, announcement, progress and postponement', async () => {
    const { page, context } = await consolePage({ answers: { check_for_update: { value: null } } });
    await page.waitForSelector('.cv-topbar');
    await emit(page, 'cv://check-update', null);
    await page.waitForSelector('[data-testid=update-uptodate]');
    await page.click('[data-testid=update-uptodate] >> text=Got it');
    await setAnswer(page, 'check_for_update', { value: { version: '0.4.0', notes: '<b id="inj">bold</b> notes' } });
    await emit(page, 'cv://check-update', null);
    await page.waitForSelector('[data-testid=update-dialog]');
    eq(await page.locator('#inj').count(), 0, 'notes are text, not markup');
    assert((await text(page, '.cv-notes')).includes('<b id="inj">'), 'notes shown verbatim');
    eq((await calls(page, 'download_update')).length, 1, 'download started');
    await emit(page, 'cv://update-progress', { version: '0.3.99', phase: 'downloading', downloaded: 10, total: 100 });
    eq(await page.locator('.cv-update-progress').count(), 0, 'other version ignored');
    await emit(page, 'cv://update-progress', { version: '0.4.0', phase: 'downloading', downloaded: 1536, total: null });
    await page.waitForSelector('text=Downloading — 2 KB received');
    assert(await page.locator('.cv-progress.is-indeterminate').count(), 'indeterminate without a total');
    await emit(page, 'cv://update-progress', { version: '0.4.0', phase: 'downloading', downloaded: 1048576000, total: 1000 });
    await page.waitForSelector('text=Downloading 1,024,000 KB / 1 KB');
    eq(await text(page, '.cv-update-percent'), '100%', 'capped at 100');
    await shot(page, 'console-update-dialog');
    // closing the dialog postpones, exactly like "later"
    await page.click('[data-testid=update-dialog] .cv-dialog-x');
    await until(async () => (await page.locator('[data-testid=update-dialog]').count()) === 0, 'dialog closed');
    const snooze = JSON.parse(await page.evaluate(() => localStorage.getItem('corvane.update.snoozed')));
    eq(snooze.version, '0.4.0', 'snoozed version');
    assert(snooze.until - Date.now() > 86_000_000, 'snoozed for a day');
    eq((await calls(page, 'clear_pending_update')).length, 1, 'clear_pending_update');
    // a failing tray check shows nothing while no dialog is open
    await setAnswer(page, 'check_for_update', { error: 'offline' });
    await emit(page, 'cv://check-update', null);
    await until(async () => (await page.cvLog).some((l) => l.includes('[update] 手动检查失败:')), 'manual failure warning');
    eq(await page.locator('.cv-dialog').count(), 0, 'nothing shown');
    await context.close();
  }],

  ['console: install failure, install success and the note after restart', async () => {
    const { page, context } = await consolePage({ answers: { check_for_update: { value: { version: '0.4.0', notes: '' } }, install_update: { error: 'boom' } } });
    await page.waitForSelector('.cv-topbar');
    await emit(page, 'cv://check-update', null);
    await page.click('text=Update now');
    await page.waitForSelector('text=Update failed. Check your connection and try again. If it keeps failing, download the latest installer from the website.');
    eq(await page.evaluate(() => localStorage.getItem('corvane.update.installed')), null, 'no note after failure');
    await setAnswer(page, 'install_update', { pending: true });
    await emit(page, 'cv://update-progress', { version: '0.4.0', phase: 'installing', downloaded: 5, total: 5 });
    await page.click('text=Update now');
    await page.waitForSelector('text=Installing the update. The app restarts automatically — hang on a moment…');
    eq(await page.locator('[data-testid=update-dialog] .cv-dialog-x').count(), 0, 'cannot be closed while installing');
    eq(await page.evaluate(() => localStorage.getItem('corvane.update.installed')), '0.4.0', 'note stored');
    await shot(page, 'console-update-installing');
    await page.reload();
    await page.waitForSelector('[data-testid=update-done]');
    eq(await text(page, '[data-testid=update-done] p'), 'You are now on v0.4.0, the latest version.', 'note shown');
    await page.reload();
    await page.waitForSelector('.cv-topbar');
    await page.waitForTimeout(300);
    eq(await page.locator('[data-testid=update-done]').count(), 0, 'note shown once');
    await context.close();
  }],

  ['console: automatic check after 30 s honours postponement and announces once', async () => {
    const { page, context } = await consolePage({
      clock: true,
      storage: { 'corvane.update.snoozed': JSON.stringify({ version: '0.5.0', until: Date.now() + 3_600_000 }) },
      answers: { check_for_update: { queue: [{ value: { version: '0.5.0', notes: '' } }, { value: { version: '0.6.0', notes: '' } }] } },
    });
    await page.waitForSelector('.cv-topbar');
    await page.clock.runFor(29_000);
    eq((await calls(page, 'check_for_update')).length, 0, 'not before 30 s');
    await page.clock.runFor(1_500);
    await until(async () => (await calls(page, 'check_for_update')).length === 1, 'first check');
    eq(await page.locator('[data-testid=update-dialog]').count(), 0, 'postponed version not announced');
    await page.clock.runFor(21_600_000);
    await page.waitForSelector('[data-testid=update-dialog]');
    await page.clock.runFor(21_600_000);
    await until(async () => (await calls(page, 'check_for_update')).length === 3, 'third check');
    eq((await calls(page, 'download_update')).length, 1, 'same version announced once');
    await context.close();
  }],

  ['console: debug tools and data reset', async () => {
    const evil = '<img src=x id="evil">reset failed';
    const { page, context } = await consolePage({
      storage: { 'corvane.portal.theme': 'dark', 'corvane.portal.lang': 'en', 'other.key': 'stay' },
      answers: { reset_node_data: { queue: [{ error: evil }, { value: { http: 'http://127.0.0.1:9999', adminKey: 'A2', tenantKey: 'T2' } }] } },
    });
    await page.waitForSelector('[data-testid=version-badge]');
    for (let i = 0; i < 5; i++) await page.click('[data-testid=version-badge]');
    await page.waitForSelector('[data-testid=debug-tools]');
    eq(await page.evaluate(() => localStorage.getItem('corvane.debug')), '1', 'debug flag');
    await until(async () => (await text(page, '[data-testid=debug-version]')) === 'v0.3.23', 'version row');
    eq(await text(page, '[data-testid=debug-datadir]'), '/home/u/.corvane_data', 'data dir row');
    await page.click('[data-testid=debug-reset]');
    await page.waitForSelector('[data-testid=reset-confirm]');
    await shot(page, 'console-reset-confirm');
    await page.click('[data-testid=reset-go]');
    await page.waitForSelector('[data-testid=reset-error]');
    eq(await text(page, '[data-testid=reset-error]'), evil, 'error shown as it arrived');
    eq(await page.locator('#evil').count(), 0, 'error is text');
    await page.evaluate(() => history.pushState(null, '', '/workspace'));
    await page.click('[data-testid=reset-go]');
    await page.waitForURL(web.url + '/');
    await page.waitForSelector('.cv-topbar');
    const keys = await page.evaluate(() => Object.keys(localStorage).sort());
    eq(keys, ['other.key'], 'every corvane. key removed');
    eq((await calls(page, 'reset_node_data')).length, 0, 'fresh page after reload');
    await context.close();
  }],

  ['console: browser preview reaches the debug tools from the badge; reset stays disabled', async () => {
    const { page, context } = await openPage(browser, web.url + '/workspace', { noBridge: true, globals: { __CV_MODE__: 'desktop' } });
    await page.waitForSelector('.cv-topbar');
    eq(await text(page, '[data-testid=version-badge]'), 'v—', 'placeholder version without the shell');
    for (let i = 0; i < 5; i++) await page.click('[data-testid=version-badge]');
    await page.waitForSelector('[data-testid=debug-tools]');
    eq(await page.evaluate(() => localStorage.getItem('corvane.debug')), '1', 'taps switch the debug flag on');
    assert((await text(page, '[data-testid=debug-tools]')).includes('Browser preview cannot erase local data — use the desktop app.'), 'desktop-only note');
    assert(await page.locator('[data-testid=debug-reset]').isDisabled(), 'reset disabled from the badge');
    await page.reload();
    await page.click('[data-testid=account-button]');
    await page.click('[data-testid=menu-debug]');
    await page.waitForSelector('text=Browser preview cannot erase local data — use the desktop app.');
    assert(await page.locator('[data-testid=debug-reset]').isDisabled(), 'reset disabled');
    eq(await text(page, '[data-testid=debug-version]'), '—', 'no version');
    await context.close();
  }],

  ['console: download goes through save_download_file', async () => {
    const { page, context } = await consolePage();
    await agent.post('/__page__/file', { path: 'notes.md', text: '# 标题\nhello' });
    await page.reload();
    await page.click('[data-testid="download-notes.md"]');
    await until(async () => (await calls(page, 'save_download_file')).length === 1, 'save called');
    const [c] = await calls(page, 'save_download_file');
    eq(c.args.name, 'notes.md', 'name');
    eq(Buffer.from(c.args.base64, 'base64').toString('utf8'), '# 标题\nhello', 'content');
    const auth = agent.state.requests.find((r) => r.path.startsWith('/api/v1/files/read'));
    eq(auth.authorization, `Bearer ${KEYS.admin}`, 'admin key is the bearer');
    await setAnswer(page, 'save_download_file', { error: '磁盘已满' });
    await page.click('[data-testid="download-notes.md"]');
    await page.waitForSelector('[data-testid=ws-messages] >> text=磁盘已满');
    await context.close();
  }],

  ['console: pasting files copied in a file manager', async () => {
    const { page, context } = await consolePage();
    await page.waitForSelector('[data-testid=file-tree]');
    const paste = (sel, uri) =>
      page.evaluate(([s, u]) => {
        const dt = new DataTransfer();
        dt.setData('text/uri-list', u);
        document.querySelector(s).dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, [sel, uri]);
    await paste('[data-testid=file-tree]', 'file:///home/u/docs');
    await page.waitForSelector("text=Couldn't read the folder from the clipboard. Drag the folder onto the target directory, or zip it first and paste the archive.");
    await page.click('[data-testid=tree-paste]');
    await page.waitForSelector("text=Couldn't read the clipboard. Select the target folder and press Cmd+V (Ctrl+V on Windows).");
    // a shell that does report paths: the plan is uploaded
    await setAnswer(page, 'clipboard_paths', { value: ['/home/u/docs'] });
    await setAnswer(page, 'scan_local_paths', {
      value: {
        files: [
          { path: 'docs/a.txt', abs: '/home/u/docs/a.txt', size: 3 },
          { path: 'docs/big.iso', abs: '/home/u/docs/big.iso', size: 10_485_761 },
          { path: 'docs/deny.txt', abs: '/home/u/docs/deny.txt', size: 1 },
        ],
        dirs: ['docs/empty'],
        skipped: 0,
      },
    });
    await setAnswer(page, 'read_local_file', { value: 'YWJj' });
    await paste('[data-testid=file-tree]', 'file:///home/u/docs');
    await page.waitForSelector('text=docs/big.iso：exceeds the 10MB limit and was not pasted');
    await page.waitForSelector('text=docs/deny.txt：写入被拒绝: docs/deny.txt');
    const st = await (await fetch(agent.url + '/__page__/state')).json();
    eq(st.data.files['docs/a.txt'], 'YWJj', 'file uploaded');
    eq(st.data.dirs, ['docs/empty'], 'empty folder created');
    assert(!(await calls(page, 'read_local_file')).some((c) => c.args.path.endsWith('big.iso')), 'large file never read');
    // into the chat input: "uploads" with a fresh top-level name
    await agent.post('/__page__/file', { path: 'uploads/docs/old.txt', text: 'x' });
    await paste('[data-testid=chat-input]', 'file:///home/u/docs');
    await until(async () => {
      const s = await (await fetch(agent.url + '/__page__/state')).json();
      return s.data.files['uploads/docs-2/a.txt'] === 'YWJj';
    }, 'chat paste into uploads/docs-2');
    await context.close();
  }],

  ['console: alerts from the local stream only while unfocused, once per tag', async () => {
    const { page, context } = await consolePage({}, '/');
    await page.waitForSelector('.cv-topbar');
    await emit(page, 'cv://open-target', { kind: 'session', nodeId: null, projectId: 'p1', sessionId: 's1' });
    await page.waitForSelector('[data-view=local-session]');
    await until(() => agent.state.streams.size > 0, 'stream open');
    const n = { kind: 'approval_request', sessionId: 's1', projectId: 'p1', data: { sessionName: 'Deploy' } };
    await agent.notify(n);
    await page.waitForTimeout(300);
    const focused = await page.evaluate(() => document.hasFocus() && document.visibilityState === 'visible');
    if (focused) eq((await calls(page, 'notify_attention')).length, 0, 'focused page stays quiet');
    await blur(page);
    await agent.notify(n);
    await agent.notify(n);
    await agent.notify({ ...n, projectId: 'p2', sessionId: 's9' });
    await agent.notify({ kind: 'session_status', sessionId: 's1', projectId: 'p1', data: { status: 'running' } });
    await until(async () => (await calls(page, 'notify_attention')).length === 1, 'one alert');
    await page.waitForTimeout(300);
    const alerts = await calls(page, 'notify_attention');
    eq(alerts.length, 1, 'deduplicated, other project and status dropped');
    eq(alerts[0].args, { title: 'Deploy · Awaiting approval', body: 'Deploy' }, 'alert text');
    await page.evaluate(() => localStorage.setItem('corvane.attention.muted', '1'));
    await agent.notify({ ...n, kind: 'error' });
    await page.waitForTimeout(300);
    eq((await calls(page, 'notify_attention')).length, 1, 'muted');
    await context.close();
  }],

  ['console: hub sign-in routes hub requests through the local proxy and follows the feed', async () => {
    const { page, context } = await consolePage();
    await page.click('[data-testid=account-button]');
    await page.fill('input[name=hubBase]', hub.url + '/');
    await page.fill('input[name=hubToken]', HUB_TOKEN);
    await page.click('text=Sign in to the cloud');
    await until(() => gateway.received.some((f) => f.type === 1), 'gateway AUTH');
    const proxied = agent.state.proxied.find((p) => p.path.startsWith('/api/hub/realtime-credential'));
    eq(proxied?.base, hub.url, 'encoded hub base decodes to the hub address');
    eq(proxied?.path, '/api/hub/realtime-credential?client=web', 'credential path');
    const viaProxy = agent.state.requests.find((r) => r.path.startsWith('/hub-proxy/'));
    eq(viaProxy.path.split('/')[2], Buffer.from(hub.url).toString('base64url'), 'base encoding');
    const auth = gateway.received.find((f) => f.type === 1);
    eq(auth.payload.toString('utf8'), `AUTH:${HUB_TOKEN}`, 'auth bytes');
    eq(auth.seq, 0, 'client sends sequence 0');
    // open-target to a remote node resolved by the known fleets, then by the hub
    await until(() => gateway.received.some((f) => f.type === 9), 'subscribe');
    await emit(page, 'cv://open-target', { kind: 'session', nodeId: 'node-remote', projectId: 'p', sessionId: 's' });
    await until(async () => (await page.evaluate(() => location.pathname)) === '/fleets/f1/nodes/node-remote/sessions/p/p/s/s', 'fleet route');
    await emit(page, 'cv://open-target', { kind: 'session', nodeId: 'node-far', projectId: 'p', sessionId: 's' });
    await until(async () => (await page.evaluate(() => location.pathname)) === '/fleets/f-far/nodes/node-far/sessions/p/p/s/s', 'hub-named fleet');
    // account notifications alert while unfocused
    await blur(page);
    await until(() => hub.state.streams.size > 0, 'hub stream open');
    hub.pushNotification({ id: 'n1', title: '<script>x</script>Invite', body: 'joined' });
    hub.pushNotification({ id: 'n1', title: 'dup', body: 'dup' });
    await until(async () => (await calls(page, 'notify_attention')).length === 1, 'hub alert');
    eq((await calls(page, 'notify_attention'))[0].args, { title: '<script>x</script>Invite', body: 'joined' }, 'hub alert text');
    await page.click('[data-testid=account-button]');
    await page.click('text=Sign out');
    await context.close();
  }],

  ['console: languages and the desktop help entry', async () => {
    const { page, context } = await consolePage({ storage: { 'corvane.portal.lang': 'zh' } }, '/local');
    await page.waitForSelector('[data-testid=tray-hint]');
    eq(await text(page, '[data-testid=tray-hint] span'), '关闭窗口不会退出，AI 会继续在后台工作；点任务栏/托盘里的图标可以重新打开。', 'zh tray hint');
    await page.click('[data-testid=tray-hint] button');
    eq(await page.evaluate(() => localStorage.getItem('corvane.hintDismissed:desktop-tray')), '1', 'dismissal stored');
    await page.click('a.cv-nav-item >> text=帮助');
    await page.waitForSelector('text=关掉窗口后 AI 还在跑吗？');
    await page.click('[data-testid=account-button]');
    await page.selectOption('[data-testid=lang-select]', 'ko');
    await page.waitForSelector('text=창을 닫아도 AI가 계속 실행되나요?');
    eq(await page.evaluate(() => document.documentElement.lang), 'ko-KR', 'document language');
    eq(await page.evaluate(() => localStorage.getItem('corvane.portal.lang')), 'ko', 'stored');
    await context.close();
  }],
];

// ---------------------------------------------------------------- task ball

const S = (id, status, extra = {}) => ({ sessionId: id, projectId: 'proj', status, name: null, lastUserMessage: null, lastStartedAt: null, lastCompletedAt: null, ...extra });
const SIZES = { collapsed: { width: 48, height: 48 }, panel: { width: 260, height: 300 }, toast: { width: 260, height: 60 } };

async function bubblePage(cfg = {}, sessions = []) {
  await agent.reset();
  await agent.sessions(sessions);
  const answers = { bubble_set_layout: { value: null }, bubble_drag: { value: true }, bubble_open_main: { value: null }, ...(cfg.answers ?? {}) };
  const r = await openPage(browser, web.url + '/bubble.html', { globals: shellGlobals(), ...cfg, answers }, SIZES.panel);
  await r.page.waitForSelector('.bubble-ball');
  return r;
}

const layouts = async (page) => (await calls(page, 'bubble_set_layout')).map((c) => c.args.layout);
const ballBox = async (page) => page.locator('.bubble-ball').boundingBox();

async function layoutShot(page, layout, name) {
  await page.setViewportSize(SIZES[layout]);
  await page.waitForTimeout(250);
  await shot(page, name);
  await page.setViewportSize(SIZES.panel);
}

/** Stops every animation of the page, the ball's halo (its ::before) at the given fraction of its cycle. */
const freezeHalo = (page, fraction) =>
  page.evaluate((f) => {
    const all = document.getAnimations();
    const halo = all.filter((a) => a.effect.pseudoElement === '::before' && a.effect.target.classList.contains('bubble-ball'));
    for (const a of all) a.pause();
    for (const a of halo) a.currentTime = a.effect.getComputedTiming().duration * f;
    return halo.length;
  }, fraction);

/** The screenshot's pixels at a distance in [rMin, rMax] from (cx, cy), as [r, g, b]. */
async function ringPixels(page, cx, cy, rMin, rMax) {
  const png = await page.screenshot();
  return page.evaluate(async ([b64, x0, y0, lo, hi]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const out = [];
    for (let y = 0; y < c.height; y++)
      for (let x = 0; x < c.width; x++) {
        const r = Math.hypot(x + 0.5 - x0, y + 0.5 - y0);
        if (r >= lo && r <= hi) out.push([d[(y * c.width + x) * 4], d[(y * c.width + x) * 4 + 1], d[(y * c.width + x) * 4 + 2]]);
      }
    return out;
  }, [png.toString('base64'), cx, cy, rMin, rMax]);
}

const bubbleCases = [
  ['bubble: waiting and error halos draw a coloured ring that grows and fades', async () => {
    for (const [status, mode, seconds] of [
      ['waiting_approval', 'waiting', '1.7s'],
      ['error', 'error', '2.4s'],
    ]) {
      const { page, context } = await bubblePage({}, [S('a', status)]);
      await page.waitForSelector(`.bubble-ball.mode-${mode}`);
      await page.setViewportSize(SIZES.collapsed);
      const halo = await page.evaluate(() => {
        const st = getComputedStyle(document.querySelector('.bubble-ball'), '::before');
        return [st.animationDuration, st.animationIterationCount];
      });
      eq(halo, [seconds, 'infinite'], `${mode} halo cycle`);
      const box = await ballBox(page);
      const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
      // Growing: a tinted ring beyond the ball's edge (18 px); the drop shadow is grey.
      const tinted = (px) => px.filter(([r, , b]) => r - b > 30).length;
      eq(await freezeHalo(page, 0.5), 1, `${mode} halo running`);
      const early = await ringPixels(page, cx, cy, 21, 24);
      assert(tinted(early) >= 20, `${mode}: ${tinted(early)} of ${early.length} pixels 21-24 px out are tinted halfway through the cycle`);
      await shot(page, `bubble-halo-${mode}`);
      // Faded: nothing tinted left at the end of the cycle.
      await freezeHalo(page, 0.999);
      eq(tinted(await ringPixels(page, cx, cy, 19, 24)), 0, `${mode}: halo faded at the end of the cycle`);
      await context.close();
    }
  }],

  ['bubble: the running arc keeps turning beside the completion ripple', async () => {
    const { page, context } = await bubblePage({}, [S('r1', 'running'), S('r2', 'running', { name: 'Report' })]);
    await page.waitForSelector('.bubble-ball.mode-running');
    await until(() => agent.state.streams.size > 0, 'stream');
    await agent.notify({ kind: 'turn_completed', sessionId: 'r2', ts: '2024-02-02T00:00:00Z', data: {} });
    await page.waitForSelector('.bubble-ball.mode-running.is-celebrating');
    const looks = await page.evaluate(() => {
      const ball = document.querySelector('.bubble-ball');
      const arc = getComputedStyle(ball, '::after');
      const ripple = ball.querySelector('.bubble-ripple');
      return {
        arc: [arc.animationName, arc.borderTopWidth, arc.borderTopColor],
        ripple: ripple && [getComputedStyle(ripple).animationName, getComputedStyle(ripple).animationDuration, getComputedStyle(ripple).animationIterationCount],
      };
    });
    eq(looks.arc, ['bubble-spin', '2px', 'rgba(255, 255, 255, 0.8)'], 'arc while the message shows');
    eq(looks.ripple, ['bubble-ripple', '0.95s', '2'], 'green ripple twice');
    await context.close();
  }],


  ['bubble: idle start, title and language, transparent page, no layout call', async () => {
    const { page, context } = await bubblePage({ storage: { 'corvane.portal.lang': 'ja', 'corvane.portal.theme': 'dark' } });
    eq(await page.title(), '澜岑AIアシスタント · タスクバブル', 'title');
    eq(await page.evaluate(() => document.documentElement.lang), 'ja-JP', 'lang');
    assert((await page.evaluate(() => document.documentElement.className)).includes('theme-dark'), 'dark theme');
    eq(await page.locator('.bubble-ball').getAttribute('aria-label'), '澜岑AIアシスタント', 'idle label');
    assert(await page.locator('.bubble-ball.mode-idle .bubble-idle-mark').count(), 'idle mark');
    eq(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)', 'transparent');
    await page.waitForTimeout(300);
    eq(await layouts(page), [], 'never at start');
    const req = agent.state.requests.find((r) => r.path === '/api/v1/node/session-states');
    eq(req.authorization, `Bearer ${KEYS.admin}`, 'bearer');
    const stream = agent.state.requests.find((r) => r.path === '/api/v1/notifications/stream');
    eq(stream.accept, 'text/event-stream', 'stream accept header');
    await layoutShot(page, 'collapsed', 'bubble-collapsed-idle-dark');
    await context.close();
  }],

  ['bubble: modes, panel contents, hover timing and task targets', async () => {
    const waiting = [1, 2, 3, 4, 5].map((i) => S(`w${i}-aaaaaaaaa`, i % 2 ? 'waiting_approval' : 'waiting_question', { lastStartedAt: `2024-01-0${i}T00:00:00Z`, name: i === 5 ? '<i id="x">Deploy</i>' : null, lastUserMessage: 'Please refactor the parser module' }));
    const { page, context } = await bubblePage({}, [...waiting, S('e1', 'error'), S('c1', 'completed', { name: 'Done job' })]);
    await page.waitForSelector('.bubble-ball.mode-waiting');
    eq(await text(page, '.bubble-count'), '5', 'count');
    eq(await page.locator('.bubble-ball').getAttribute('aria-label'), '5 task(s) need your input', 'label is the headline');
    await layoutShot(page, 'collapsed', 'bubble-collapsed-waiting');
    const box = await ballBox(page);
    // A 60 ms hover, timed by the page's own clock: two mouse moves from here can lie further apart
    // than the 150 ms hover delay on a loaded machine.
    await page.evaluate(() => new Promise((done) => {
      const root = document.querySelector('.bubble-root');
      root.dispatchEvent(new PointerEvent('pointerenter'));
      setTimeout(() => { root.dispatchEvent(new PointerEvent('pointerleave')); done(); }, 60);
    }));
    await page.waitForTimeout(450);
    eq(await layouts(page), [], 'short hover opens nothing');
    await page.mouse.move(box.x + 18, box.y + 18);
    await page.waitForSelector('.bubble-panel');
    eq(await layouts(page), ['panel'], 'panel after hover');
    eq(await page.locator('.bubble-group').first().locator('.bubble-item').count(), 4, 'four waiting items');
    eq(await text(page, '.bubble-more'), '1 more…', 'more line');
    eq(await page.locator('#x').count(), 0, 'names are text');
    eq(await page.locator('.bubble-item-label').first().innerText(), '<i id="x">Deploy</i>', 'newest first, name as text');
    eq(await page.locator('.bubble-item-label').nth(1).innerText(), 'Please refactor th…', '18 characters and an ellipsis');
    eq((await page.locator('.bubble-group-head').allInnerTexts()), ['Needs your input 5', 'Failed 1', 'Recently completed 1'], 'group heads');
    await shot(page, 'bubble-panel-waiting');
    await page.locator('.bubble-item').first().click();
    await until(async () => (await calls(page, 'bubble_open_main')).length === 1, 'open main');
    eq((await calls(page, 'bubble_open_main'))[0].args, { target: { kind: 'session', nodeId: null, projectId: 'proj', sessionId: 'w5-aaaaaaaaa' } }, 'local target');
    await page.click('.bubble-close');
    await until(async () => (await layouts(page)).at(-1) === 'collapsed', 'closed');
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.waitForTimeout(400);
    eq(await layouts(page), ['panel', 'collapsed'], 'hover ignored after close');
    await context.close();
  }],

  ['bubble: running and error looks; light theme', async () => {
    for (const [status, cls] of [['running', 'mode-running'], ['error', 'mode-error']]) {
      const { page, context } = await bubblePage({ storage: { 'corvane.portal.theme': 'light' } }, [S('a', status), S('b', status)]);
      await page.waitForSelector(`.bubble-ball.${cls}`);
      eq(await text(page, '.bubble-count'), '2', `${status} count`);
      await layoutShot(page, 'collapsed', `bubble-collapsed-${status}`);
      const box = await ballBox(page);
      await page.mouse.move(box.x + 18, box.y + 18);
      await page.waitForSelector('.bubble-panel');
      await page.waitForTimeout(250);
      await shot(page, `bubble-panel-${status}-light`);
      await context.close();
    }
  }],

  ['bubble: live notifications, completion toast and stream recovery', async () => {
    const { page, context } = await bubblePage({}, [S('s1', 'running', { name: 'Build' })]);
    await page.waitForSelector('.bubble-ball.mode-running');
    await until(() => agent.state.streams.size > 0, 'stream');
    await agent.notify({ kind: 'approval_request', sessionId: 's1' });
    await page.waitForSelector('.bubble-ball.mode-waiting');
    await agent.notify({ kind: 'turn_completed', sessionId: 's1', ts: '2024-02-02T00:00:00Z', data: {} });
    await page.waitForSelector('.bubble-toast');
    eq(await text(page, '.bubble-toast'), '“Build” completed', 'toast text');
    eq(await layouts(page), ['toast'], 'toast layout');
    assert(await page.locator('.bubble-ball.is-celebrating').count(), 'celebrating');
    await layoutShot(page, 'toast', 'bubble-toast');
    await agent.notify({ kind: 'turn_completed', sessionId: 's1', data: { sessionName: 'again' } });
    await page.waitForTimeout(200);
    eq(await text(page, '.bubble-toast'), '“Build” completed', 'second completion within 1.5 s is not shown');
    // an unknown session refreshes the list
    const before = agent.state.requests.filter((r) => r.path === '/api/v1/node/session-states').length;
    await agent.sessions([S('s1', 'completed', { name: 'Build' }), S('s2', 'running')]);
    await agent.notify({ kind: 'session_status', sessionId: 's2', data: { status: 'running' } });
    await page.waitForSelector('.bubble-ball.mode-running');
    assert(agent.state.requests.filter((r) => r.path === '/api/v1/node/session-states').length > before, 'refreshed');
    // the stream ends: it is reopened and works again
    await agent.post('/__page__/end-streams');
    await until(() => agent.state.streams.size > 0, 'stream reopened', 4000);
    await agent.notify({ kind: 'error', sessionId: 's2' });
    await page.waitForSelector('.bubble-ball.mode-error');
    await context.close();
  }],

  ['bubble: press, drag and click', async () => {
    const { page, context } = await bubblePage({ answers: { bubble_drag: { queue: [{ value: false }, { value: true }] } } });
    const box = await ballBox(page);
    const cx = box.x + 18;
    const cy = box.y + 18;
    // 3 px in total: a click
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 2, cy + 1);
    await page.mouse.up();
    await until(async () => (await calls(page, 'bubble_open_main')).length === 1, 'click opens');
    eq((await calls(page, 'bubble_open_main'))[0].args, { target: { kind: 'workspace' } }, 'workspace target');
    // 2+2 px: a drag; the shell refuses first, the next move starts it
    await page.mouse.down();
    await page.mouse.move(cx + 4, cy + 3);
    await until(async () => (await calls(page, 'bubble_drag')).length === 1, 'first drag call');
    await page.waitForTimeout(50);
    await page.mouse.move(cx + 5, cy + 3);
    await until(async () => (await calls(page, 'bubble_drag')).length === 2, 'retried at once');
    await page.waitForTimeout(50);
    await page.mouse.move(cx + 6, cy + 3);
    await page.waitForTimeout(100);
    eq((await calls(page, 'bubble_drag')).length, 2, 'no calls while the drag runs');
    await emit(page, 'cv://bubble-drag-end', null);
    await page.mouse.up();
    eq((await calls(page, 'bubble_open_main')).length, 1, 'a drag opens nothing');
    // right button does nothing
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(cx + 30, cy + 30);
    await page.mouse.up({ button: 'right' });
    eq((await calls(page, 'bubble_drag')).length, 2, 'right button ignored');
    eq((await calls(page, 'bubble_open_main')).length, 1, 'right click opens nothing');
    await context.close();
  }],

  ['bubble: remote sessions from the hub feed', async () => {
    gateway.state.nodes = [
      { nodeId: 'node-remote', online: true, detail: { projects: [{ id: 'rp', name: 'Remote proj' }], sessions: [{ projectId: 'rp', sessionId: 'rs1', status: 'running', name: 'Remote run' }, { projectId: 'rp', sessionId: 'both', status: 'running', name: 'Twice' }] } },
    ];
    const { page, context } = await bubblePage(
      { storage: { 'corvane.portal.account': JSON.stringify({ baseUrl: hub.url + '/', token: HUB_TOKEN, account: { name: 'u' } }) } },
      [S('both', 'running', { name: 'Twice' })],
    );
    await until(async () => (await page.locator('.bubble-count').count()) && (await text(page, '.bubble-count')) === '2', 'local + remote = 2 running');
    gateway.notify({ nodeId: 'node-remote', seq: 1, ts: Date.now(), kind: 'session_status', projectId: 'rp', sessionId: 'rs2', data: { data: { status: 'waiting_question' } } });
    await page.waitForSelector('.bubble-ball.mode-waiting');
    const box = await ballBox(page);
    await page.mouse.move(box.x + 18, box.y + 18);
    await page.waitForSelector('.bubble-panel');
    await shot(page, 'bubble-panel-remote');
    await page.locator('.bubble-item', { hasText: 'Remote run' }).click();
    await page.locator('.bubble-item', { hasText: 'Twice' }).click();
    const targets = (await calls(page, 'bubble_open_main')).map((c) => c.args.target);
    eq(targets, [
      { kind: 'session', nodeId: 'node-remote', projectId: 'rp', sessionId: 'rs1' },
      { kind: 'session', nodeId: null, projectId: 'proj', sessionId: 'both' },
    ], 'remote and local targets');
    assert(agent.state.proxied.some((p) => p.base === hub.url && p.path === '/api/hub/realtime-credential?client=web'), 'credential via hub proxy');
    await page.evaluate(() => {
      localStorage.removeItem('corvane.portal.account');
      window.dispatchEvent(new Event('corvane:portal-account'));
    });
    await until(async () => (await page.locator('.bubble-item', { hasText: 'Remote run' }).count()) === 0, 'remote sessions forgotten');
    gateway.state.nodes = [];
    await context.close();
  }],
];

let failed = 0;
try {
  failed = await run([...consoleCases, ...bubbleCases], process.argv[2]);
} finally {
  await browser.close();
  await agent.close();
  await hub.close();
  await gateway.close();
  await web.close();
}
console.log(failed ? `${failed} case(s) failed` : 'all cases passed');
process.exit(failed ? 1 : 0);
