import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { computeSummary, itemLabel, targetFor } from '../src/shared/bubble-summary';
import { LocalSessions, RemoteSessions } from '../src/shared/bubble-sessions';
import type { SessionState } from '../src/shared/node-client';
import { BubbleLayout, type Layout } from '../src/bubble/layout';
import { BubbleGestures } from '../src/bubble/gestures';

const s = (id: string, status: string, extra: Partial<SessionState> = {}): SessionState => ({
  sessionId: id,
  projectId: 'p',
  status,
  name: null,
  lastUserMessage: null,
  lastStartedAt: null,
  lastCompletedAt: null,
  ...extra,
});

describe('summary', () => {
  test('waiting wins, sorted newest first, ties keep order', () => {
    const local = [
      s('w1', 'waiting_approval', { lastStartedAt: '2024-01-01T00:00:00Z' }),
      s('w2', 'waiting_question', { lastStartedAt: '2024-01-03T00:00:00Z' }),
      s('w3', 'waiting_question'),
      s('w4', 'waiting_question', { lastStartedAt: 'garbage' }),
      s('w5', 'waiting_approval', { lastStartedAt: '2024-01-02T00:00:00Z' }),
      s('e1', 'error'),
      s('r1', 'running'),
    ];
    const sum = computeSummary(local, new Map());
    expect(sum.mode).toBe('waiting');
    expect(sum.count).toBe('5');
    expect(sum.waitingItems.map((x) => x.sessionId)).toEqual(['w2', 'w5', 'w1', 'w3', 'w4']);
    expect(sum.items.map((x) => x.sessionId)).toEqual(['w2', 'w5', 'w1', 'w3', 'w4', 'r1', 'e1']);
  });

  test.each([
    [['error', 'running'], 'error', '1'],
    [['running', 'running', 'stopped'], 'running', '2'],
    [['completed', 'interrupted', 'whatever'], 'idle', ''],
  ])('statuses %o give mode %s', (statuses, mode, count) => {
    const sum = computeSummary(statuses.map((st, i) => s(`x${i}`, st)), new Map());
    expect(sum.mode).toBe(mode);
    expect(sum.count).toBe(count);
  });

  test('recent completed: by completion, falling back to start, at most six', () => {
    const list = Array.from({ length: 8 }, (_, i) => s(`c${i}`, 'completed', { lastCompletedAt: i === 3 ? null : `2024-01-0${i + 1}T00:00:00Z`, lastStartedAt: i === 3 ? '2024-02-01T00:00:00Z' : null }));
    const sum = computeSummary(list, new Map());
    expect(sum.recentCompletedItems.map((x) => x.sessionId)).toEqual(['c3', 'c7', 'c6', 'c5', 'c4', 'c2']);
    expect(sum.mode).toBe('idle');
  });

  test('remote sessions merge after local ones; a local duplicate keeps the local target', () => {
    const remote = new Map([
      ['nodeA', [s('shared', 'running'), s('r1', 'running')]],
      ['nodeB', [s('r1', 'error'), s('r2', 'running')]],
    ]);
    const sum = computeSummary([s('shared', 'running')], remote);
    expect(sum.items.map((x) => x.sessionId)).toEqual(['shared', 'r1', 'r2']);
    expect(targetFor(sum.items[0], sum)).toEqual({ kind: 'session', nodeId: null, projectId: 'p', sessionId: 'shared' });
    expect(targetFor(sum.items[1], sum)).toEqual({ kind: 'session', nodeId: 'nodeA', projectId: 'p', sessionId: 'r1' });
    expect(targetFor(s('ghost', 'running'), sum)).toEqual({ kind: 'workspace' });
  });

  test.each([
    [{ name: '  Build  ' }, 'Build'],
    [{ name: '  ', lastUserMessage: '12345678901234567890' }, '123456789012345678…'],
    [{ lastUserMessage: ' 123456789012345678 ' }, '123456789012345678'],
    [{}, 'abcdefgh'],
  ])('label of %o', (extra, label) => {
    expect(itemLabel(s('abcdefghijkl', 'running', extra))).toBe(label);
  });
});

describe('layout', () => {
  let sent: Layout[];
  let l: BubbleLayout;
  beforeEach(() => {
    vi.useFakeTimers();
    sent = [];
    l = new BubbleLayout((x) => sent.push(x));
  });
  afterEach(() => vi.useRealTimers());

  test('hover 100 ms and leave opens nothing; 150 ms opens the panel; leave collapses after 300 ms', () => {
    l.enter();
    vi.advanceTimersByTime(100);
    l.leave();
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual([]);
    l.enter();
    vi.advanceTimersByTime(150);
    expect(sent).toEqual(['panel']);
    l.leave();
    vi.advanceTimersByTime(299);
    expect(sent).toEqual(['panel']);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual(['panel', 'collapsed']);
  });

  test('leaving while a message shows gives the toast; the message expires after 6 s', () => {
    l.enter();
    vi.advanceTimersByTime(150);
    l.showMessage('done');
    expect(sent).toEqual(['panel']);
    l.leave();
    vi.advanceTimersByTime(300);
    expect(sent).toEqual(['panel', 'toast']);
    vi.advanceTimersByTime(5_700);
    expect(l.message).toBeNull();
    expect(sent).toEqual(['panel', 'toast', 'collapsed']);
  });

  test('a message restarts its timer; a panel stays open when it expires', () => {
    l.showMessage('one');
    vi.advanceTimersByTime(4_000);
    l.showMessage('two');
    vi.advanceTimersByTime(4_000);
    expect(l.message).toBe('two');
    l.enter();
    vi.advanceTimersByTime(150);
    vi.advanceTimersByTime(2_000);
    expect(l.message).toBeNull();
    expect(sent).toEqual(['toast', 'panel']);
  });

  test('after the close button hover is ignored until the pointer left once', () => {
    l.enter();
    vi.advanceTimersByTime(150);
    l.closePanel();
    l.enter();
    vi.advanceTimersByTime(500);
    expect(sent).toEqual(['panel', 'collapsed']);
    l.leave();
    vi.advanceTimersByTime(300);
    l.enter();
    vi.advanceTimersByTime(150);
    expect(sent).toEqual(['panel', 'collapsed', 'panel']);
  });

  test('frozen drops requests instead of deferring them', () => {
    l.frozen = true;
    l.showMessage('x');
    expect(sent).toEqual([]);
    l.frozen = false;
    vi.advanceTimersByTime(6_000);
    expect(sent).toEqual([]);
  });
});

describe('gestures', () => {
  function rig(answers: unknown[]) {
    const sent: Layout[] = [];
    const layout = new BubbleLayout((x) => sent.push(x));
    const calls: string[] = [];
    const g = new BubbleGestures(layout, {
      drag: () => {
        calls.push('drag');
        const a = answers.shift();
        return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
      },
      openWorkspace: () => calls.push('open'),
    });
    return { g, layout, calls, sent };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  test.each([
    ['no move', [] as Array<[number, number]>, ['open']],
    ['3 px in total', [[2, 1]] as Array<[number, number]>, ['open']],
    ['2 px right and 2 px down', [[2, 2]] as Array<[number, number]>, ['drag']],
  ])('%s', async (_n, moves, expected) => {
    const r = rig([true]);
    r.g.down(0, 10, 10);
    for (const [dx, dy] of moves) r.g.move(10 + dx, 10 + dy);
    await flush();
    r.g.up();
    expect(r.calls).toEqual(expected);
  });

  test('other buttons do nothing', () => {
    const r = rig([]);
    expect(r.g.down(2, 0, 0)).toBe(false);
    r.g.move(50, 50);
    r.g.up();
    expect(r.calls).toEqual([]);
  });

  test('a refused drag is retried at the next move without a new threshold', async () => {
    const r = rig([false, new Error('bridge'), true]);
    r.g.down(0, 0, 0);
    r.g.move(4, 0);
    r.g.move(5, 0); // pending: ignored
    await flush();
    expect(r.layout.frozen).toBe(false);
    r.g.move(5, 0);
    await flush();
    r.g.move(5, 0);
    await flush();
    expect(r.calls).toEqual(['drag', 'drag', 'drag']);
    expect(r.layout.frozen).toBe(true);
    r.g.dragEnd();
    expect(r.layout.frozen).toBe(false);
  });

  test('a drag end after a new press leaves that press alone', async () => {
    const r = rig([true]);
    r.g.down(0, 0, 0);
    r.g.move(10, 0);
    await flush();
    r.g.down(0, 0, 0); // pressed again before the end arrived
    r.g.dragEnd();
    r.g.up();
    expect(r.calls).toEqual(['drag', 'open']);
  });

  test('drag end shows the toast while a message is up', async () => {
    const r = rig([true]);
    r.layout.showMessage('m');
    r.g.down(0, 0, 0);
    r.g.move(10, 0);
    await flush();
    r.g.dragEnd();
    expect(r.sent).toEqual(['toast', 'collapsed', 'toast']);
  });
});

describe('local sessions', () => {
  function rig(initial: SessionState[]) {
    const answers: Array<(v: SessionState[]) => void> = [];
    const client = {
      listSessionStates: () => new Promise<SessionState[]>((res) => answers.push(res)),
    };
    let now = 0;
    const published: string[][] = [];
    const toasts: Array<string | null> = [];
    const m = new LocalSessions(client, { publish: (l) => published.push(l.map((x) => `${x.sessionId}:${x.status}`)), completed: (n) => toasts.push(n) }, () => now);
    const first = m.refresh();
    answers.shift()!(initial);
    return { m, answers, published, toasts, first, tick: (ms: number) => (now += ms) };
  }

  test('a list requested before a notification is dropped', async () => {
    const r = rig([s('a', 'running')]);
    await r.first;
    const pending = r.m.refresh();
    r.m.handle({ kind: 'session_status', sessionId: 'a', data: { status: 'error' } });
    r.answers.shift()!([s('a', 'running')]);
    await pending;
    expect(r.m.list().map((x) => x.status)).toEqual(['error']);
  });

  test('shell_tasks_changed does not invalidate a refresh', async () => {
    const r = rig([]);
    await r.first;
    const pending = r.m.refresh();
    r.m.handle({ kind: 'shell_tasks_changed' });
    r.answers.shift()!([s('b', 'running')]);
    await pending;
    expect(r.m.list().map((x) => x.sessionId)).toEqual(['b']);
  });

  test('unknown sessions trigger a refresh, except on turn ends', async () => {
    const r = rig([]);
    await r.first;
    r.m.handle({ kind: 'approval_request', sessionId: 'zz' });
    expect(r.answers.length).toBe(1);
    r.m.handle({ kind: 'turn_completed', sessionId: 'yy', data: { sessionName: ' Report ' } });
    expect(r.answers.length).toBe(1);
    expect(r.toasts).toEqual(['Report']);
  });

  test('notification effects by kind', async () => {
    const r = rig([s('a', 'running', { name: 'Alpha' })]);
    await r.first;
    const n0 = r.published.length;
    r.m.handle({ kind: 'session_snapshot', sessionId: 'a', data: { state: { status: 'running', name: 'Alpha' } } });
    expect(r.published.length).toBe(n0); // nothing changed: no publish
    r.m.handle({ kind: 'session_snapshot', sessionId: 'a', data: { state: { status: 'waiting_question' } } });
    r.m.handle({ kind: 'question_asked', sessionId: 'a' });
    r.m.handle({ kind: 'turn_completed', sessionId: 'a', ts: '2024-05-05T00:00:00Z' });
    expect(r.m.list()[0]).toMatchObject({ status: 'completed', lastCompletedAt: '2024-05-05T00:00:00Z' });
    expect(r.toasts).toEqual(['Alpha']);
  });

  test('completion messages: one per session within 1.5 s', async () => {
    const r = rig([s('a', 'running')]);
    await r.first;
    r.m.handle({ kind: 'turn_completed', sessionId: 'a' });
    r.tick(1_000);
    r.m.handle({ kind: 'turn_completed', sessionId: 'a' });
    r.tick(1_000);
    r.m.handle({ kind: 'turn_completed', sessionId: 'a' });
    expect(r.toasts).toEqual([null, null]);
  });

  test('a failed refresh keeps the list', async () => {
    const client = { listSessionStates: vi.fn().mockResolvedValueOnce([s('a', 'running')]).mockRejectedValueOnce(new Error('down')) };
    const m = new LocalSessions(client, { publish: () => {}, completed: () => {} });
    await m.refresh();
    await m.refresh();
    expect(m.list().map((x) => x.sessionId)).toEqual(['a']);
  });
});

describe('remote sessions', () => {
  test('node info replaces a node list with valid entries and project names', () => {
    const r = new RemoteSessions();
    r.applyNodeInfo('n', {
      projects: [{ id: 'p1', name: 'Proj One' }],
      sessions: [
        { projectId: 'p1', sessionId: 's1', status: 'running', name: 'N', lastStartedAt: 5 },
        { projectId: 'p2', sessionId: 's2', status: 'error' },
        { projectId: 'p3', sessionId: 7, status: 'error' },
      ],
    });
    expect(r.byNode.get('n')).toEqual([
      { sessionId: 's1', projectId: 'p1', status: 'running', projectName: 'Proj One', name: 'N', lastUserMessage: null, lastStartedAt: null, lastCompletedAt: null },
      { sessionId: 's2', projectId: 'p2', status: 'error', projectName: 'p2', name: null, lastUserMessage: null, lastStartedAt: null, lastCompletedAt: null },
    ]);
    expect(r.applyNodeInfo('n', { projects: [] })).toBe(false);
  });

  test('session_status news: append, update, no-op, delete', () => {
    const r = new RemoteSessions();
    const news = (status: string, extra: Record<string, unknown> = {}) => r.applyNodeNotify('n', { kind: 'session_status', sessionId: 's', projectId: 'p', data: { status, ...extra } });
    expect(news('running')).toBe(true);
    expect(r.byNode.get('n')![0]).toMatchObject({ projectName: 'p', name: null, status: 'running' });
    expect(news('running')).toBe(false);
    expect(news('running', { lastUserMessage: 'hi' })).toBe(true);
    expect(r.applyNodeNotify('n', { kind: 'session_status', sessionId: 's', projectId: 'other', data: { status: 'deleted' } })).toBe(false);
    expect(news('deleted')).toBe(true);
    expect(r.byNode.get('n')).toEqual([]);
    expect(r.applyNodeNotify('n', { kind: 'turn_completed', sessionId: 's', projectId: 'p', data: { status: 'x' } })).toBe(false);
  });
});
