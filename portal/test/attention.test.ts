import { describe, expect, test, vi } from 'vitest';
import { AttentionPipeline, hubNodeAttention, localNodeAttention, type AttentionEnv } from '../src/shared/attention';

function rig(opts: { bridge?: boolean } = {}) {
  let now = 1_000_000;
  const state = { active: false, muted: false };
  const invoked: Array<[string, unknown]> = [];
  const browser: Array<[string, string, string]> = [];
  const tones: string[] = [];
  const env: AttentionEnv = {
    now: () => now,
    pageActive: () => state.active,
    invoke: () =>
      opts.bridge === false
        ? null
        : (cmd, args) => {
            invoked.push([cmd, args]);
            return Promise.reject('notification service gone');
          },
    browserNotify: (t, b, tag) => browser.push([t, b, tag]),
    tone: (k) => tones.push(k),
    muted: () => state.muted,
  };
  return { p: new AttentionPipeline(env), state, invoked, browser, tones, advance: (ms: number) => (now += ms) };
}

describe('attention requests', () => {
  test('the shell route sends title and body; failure is swallowed; a tone plays', async () => {
    const r = rig();
    expect(r.p.request({ kind: 'turn_completed', title: 'Done', tag: 's1:turn_completed' })).toBe(true);
    expect(r.invoked).toEqual([['notify_attention', { title: 'Done', body: '' }]]);
    expect(r.tones).toEqual(['turn_completed']);
    await new Promise((res) => setTimeout(res, 0)); // the rejected promise must not surface
  });

  test('filters: session_status, mute, active page', () => {
    const r = rig();
    expect(r.p.request({ kind: 'session_status', title: 'x' })).toBe(false);
    r.state.muted = true;
    expect(r.p.request({ kind: 'error', title: 'x' })).toBe(false);
    r.state.muted = false;
    r.state.active = true;
    expect(r.p.request({ kind: 'error', title: 'x' })).toBe(false);
    expect(r.invoked).toEqual([]);
    r.state.active = false;
    expect(r.p.request({ kind: 'error', title: 'x' })).toBe(true);
  });

  test('one alert per tag within 5 s; the default tag is kind:title', () => {
    const r = rig();
    expect(r.p.request({ kind: 'error', title: 'Boom' })).toBe(true);
    r.advance(4_999);
    expect(r.p.request({ kind: 'error', title: 'Boom', body: 'again' })).toBe(false);
    expect(r.p.request({ kind: 'error', title: 'Other' })).toBe(true);
    r.advance(1);
    expect(r.p.request({ kind: 'error', title: 'Boom' })).toBe(true);
    // an explicit tag equal to the default one is the same tag
    r.advance(1_000);
    expect(r.p.request({ kind: 'x', title: 'y', tag: 'error:Boom' })).toBe(false);
    expect(r.invoked.length).toBe(3);
  });

  test('without the bridge a browser notification carries the tag', () => {
    const r = rig({ bridge: false });
    r.p.request({ kind: 'notification', title: 'T', body: 'B', tag: 'hub:9' });
    expect(r.browser).toEqual([['T', 'B', 'hub:9']]);
  });
});

describe('sources', () => {
  test.each([
    ['session_status', null],
    ['session_snapshot', null],
    ['shell_tasks_changed', null],
    ['approval_request', 'approval_request'],
    ['turn_stopped', 'turn_stopped'],
    ['custom_kind', 'notification'],
  ])('hub-relayed %s', (kind, expected) => {
    const r = hubNodeAttention('node-1', { kind, sessionId: 's1' }, 'T');
    expect(r?.kind ?? null).toBe(expected);
    if (r) expect(r.tag).toBe(`s1:${kind}`);
  });

  test('hub-relayed without a session tags by node', () => {
    expect(hubNodeAttention('node-1', { kind: 'error' }, 'T')?.tag).toBe('node-1:error');
  });

  test('local stream keeps only events of the open project with a session', () => {
    expect(localNodeAttention({ kind: 'error', projectId: 'p' }, 'p', 'T')).toBeNull();
    expect(localNodeAttention({ kind: 'error', sessionId: 's', projectId: 'q' }, 'p', 'T')).toBeNull();
    expect(localNodeAttention({ kind: 'session_snapshot', sessionId: 's', projectId: 'p' }, 'p', 'T')).toBeNull();
    expect(localNodeAttention({ kind: 'question_asked', sessionId: 's', projectId: 'p' }, 'p', 'T')).toMatchObject({ kind: 'question_asked', tag: 's:question_asked' });
  });
});

vi.restoreAllMocks();
