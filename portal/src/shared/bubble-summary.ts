import type { SessionState } from './node-client';

export type BubbleMode = 'waiting' | 'error' | 'running' | 'idle';

export interface BubbleSummary {
  mode: BubbleMode;
  running: number;
  waiting: number;
  error: number;
  waitingItems: SessionState[];
  runningItems: SessionState[];
  errorItems: SessionState[];
  recentCompletedItems: SessionState[];
  items: SessionState[];
  count: string;
  localIds: Set<string>;
  remoteNodeOf: Map<string, string>;
}

export const RECENT_LIMIT = 6;

function time(v: string | null | undefined): number {
  if (!v) return 0;
  const t = Date.parse(v);
  return Number.isNaN(t) ? 0 : t;
}

/** Stable: ties keep their order. */
function newestFirst(list: SessionState[], key: (s: SessionState) => number): SessionState[] {
  return list
    .map((s, i) => ({ s, i, k: key(s) }))
    .sort((a, b) => b.k - a.k || a.i - b.i)
    .map((x) => x.s);
}

export function computeSummary(local: readonly SessionState[], remote: ReadonlyMap<string, readonly SessionState[]>): BubbleSummary {
  const merged: SessionState[] = [...local];
  const seen = new Set(local.map((s) => s.sessionId));
  const localIds = new Set(seen);
  const remoteNodeOf = new Map<string, string>();
  for (const [nodeId, list] of remote) {
    for (const s of list) {
      if (!localIds.has(s.sessionId) && !remoteNodeOf.has(s.sessionId)) remoteNodeOf.set(s.sessionId, nodeId);
      if (seen.has(s.sessionId)) continue;
      seen.add(s.sessionId);
      merged.push(s);
    }
  }
  const waiting: SessionState[] = [];
  const running: SessionState[] = [];
  const error: SessionState[] = [];
  const completed: SessionState[] = [];
  for (const s of merged) {
    if (s.status === 'waiting_approval' || s.status === 'waiting_question') waiting.push(s);
    else if (s.status === 'running') running.push(s);
    else if (s.status === 'error') error.push(s);
    else if (s.status === 'completed') completed.push(s);
  }
  const started = (s: SessionState) => time(s.lastStartedAt);
  const waitingItems = newestFirst(waiting, started);
  const runningItems = newestFirst(running, started);
  const errorItems = newestFirst(error, started);
  const recentCompletedItems = newestFirst(completed, (s) => time(s.lastCompletedAt) || time(s.lastStartedAt)).slice(0, RECENT_LIMIT);
  const mode: BubbleMode = waiting.length ? 'waiting' : error.length ? 'error' : running.length ? 'running' : 'idle';
  const count = mode === 'waiting' ? waiting.length : mode === 'error' ? error.length : mode === 'running' ? running.length : null;
  return {
    mode,
    running: running.length,
    waiting: waiting.length,
    error: error.length,
    waitingItems,
    runningItems,
    errorItems,
    recentCompletedItems,
    items: [...waitingItems, ...runningItems, ...errorItems],
    count: count === null ? '' : String(count),
    localIds,
    remoteNodeOf,
  };
}

export function itemLabel(s: SessionState): string {
  const name = typeof s.name === 'string' ? s.name.trim() : '';
  if (name) return name;
  const msg = typeof s.lastUserMessage === 'string' ? s.lastUserMessage.trim() : '';
  if (msg) return msg.length > 18 ? msg.slice(0, 18) + '…' : msg;
  return String(s.sessionId).slice(0, 8);
}

const STATUS_KEYS: Record<string, string> = {
  waiting_approval: 'bubble.status.waitingApproval',
  waiting_question: 'bubble.status.waitingQuestion',
  running: 'bubble.status.running',
  completed: 'bubble.status.completed',
  stopped: 'bubble.status.stopped',
  error: 'bubble.status.error',
  interrupted: 'bubble.status.interrupted',
};

export function statusKey(status: string): string {
  return STATUS_KEYS[status] ?? 'bubble.status.idle';
}

export function statusTone(status: string): 'warn' | 'run' | 'err' | 'idle' {
  if (status === 'waiting_approval' || status === 'waiting_question') return 'warn';
  if (status === 'running') return 'run';
  if (status === 'error') return 'err';
  return 'idle';
}

export type BubbleTarget =
  | { kind: 'workspace' }
  | { kind: 'session'; nodeId: string | null; projectId: string; sessionId: string };

export function targetFor(s: SessionState, summary: Pick<BubbleSummary, 'localIds' | 'remoteNodeOf'>): BubbleTarget {
  if (summary.localIds.has(s.sessionId)) return { kind: 'session', nodeId: null, projectId: s.projectId, sessionId: s.sessionId };
  const node = summary.remoteNodeOf.get(s.sessionId);
  if (node) return { kind: 'session', nodeId: node, projectId: s.projectId, sessionId: s.sessionId };
  return { kind: 'workspace' };
}
