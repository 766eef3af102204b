import type { NodeClient, NodeNotification, SessionState } from './node-client';

export const COMPLETION_THROTTLE_MS = 1_500;

export interface SessionsEvents {
  publish(list: SessionState[]): void;
  /** A completion message: the session's name when known, else null. */
  completed(name: string | null): void;
}

function str(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

/** The local server's sessions, kept in the server's order; answers in flight lose to newer news. */
export class LocalSessions {
  private map = new Map<string, SessionState>();
  private generation = 0;
  private lastToast = new Map<string, number>();
  private gone = false;

  constructor(
    private readonly client: Pick<NodeClient, 'listSessionStates'>,
    private readonly events: SessionsEvents,
    private readonly now: () => number = Date.now,
  ) {}

  list(): SessionState[] {
    return [...this.map.values()];
  }

  dispose(): void {
    this.gone = true;
  }

  async refresh(): Promise<void> {
    const gen = ++this.generation;
    let sessions: SessionState[];
    try {
      sessions = await this.client.listSessionStates();
    } catch {
      return;
    }
    if (this.gone || gen !== this.generation) return;
    this.map = new Map(sessions.filter((s) => s && typeof s.sessionId === 'string').map((s) => [s.sessionId, s]));
    this.publish();
  }

  private publish(): void {
    this.events.publish(this.list());
  }

  private set(id: string, patch: Partial<SessionState>): void {
    const cur = this.map.get(id);
    if (cur) this.map.set(id, { ...cur, ...patch });
  }

  handle(n: NodeNotification): void {
    if (!n || typeof n.kind !== 'string' || n.kind === 'shell_tasks_changed') return;
    this.generation++;
    const data = (n.data && typeof n.data === 'object' ? n.data : {}) as Record<string, unknown>;
    const id = typeof n.sessionId === 'string' ? n.sessionId : '';
    const entry = this.map.get(id);
    switch (n.kind) {
      case 'session_snapshot': {
        const state = data.state;
        if (!state || typeof state !== 'object') return;
        if (!entry) return void this.refresh();
        const st = state as Record<string, unknown>;
        const patch: Partial<SessionState> = {};
        if (typeof st.status === 'string' && st.status !== entry.status) patch.status = st.status;
        if (typeof st.name === 'string' && st.name !== entry.name) patch.name = st.name;
        if (Object.keys(patch).length === 0) return;
        this.set(id, patch);
        return this.publish();
      }
      case 'session_status': {
        if (typeof data.status !== 'string') return;
        if (!entry) return void this.refresh();
        this.set(id, { status: data.status });
        return this.publish();
      }
      case 'approval_request':
      case 'question_asked': {
        if (!entry) return void this.refresh();
        this.set(id, { status: n.kind === 'approval_request' ? 'waiting_approval' : 'waiting_question' });
        return this.publish();
      }
      case 'turn_completed':
      case 'turn_stopped':
      case 'error': {
        if (entry) {
          const status = n.kind === 'turn_completed' ? 'completed' : n.kind === 'turn_stopped' ? 'stopped' : 'error';
          const patch: Partial<SessionState> = { status };
          if (n.kind === 'turn_completed') patch.lastCompletedAt = str(n.ts);
          this.set(id, patch);
        }
        this.publish();
        if (n.kind === 'turn_completed') this.completion(id, data, entry);
        return;
      }
      default:
        return;
    }
  }

  private completion(id: string, data: Record<string, unknown>, entry: SessionState | undefined): void {
    const now = this.now();
    const last = this.lastToast.get(id);
    if (last !== undefined && now - last < COMPLETION_THROTTLE_MS) return;
    this.lastToast.set(id, now);
    const fromData = typeof data.sessionName === 'string' ? data.sessionName.trim() : '';
    const fromEntry = entry && typeof entry.name === 'string' ? entry.name.trim() : '';
    this.events.completed(fromData || fromEntry || null);
  }
}

/** Remote sessions per hub node, fed by the realtime client's news. Returns true when something changed. */
export class RemoteSessions {
  readonly byNode = new Map<string, SessionState[]>();

  clear(): void {
    this.byNode.clear();
  }

  applyNodeInfo(nodeId: string, info: unknown): boolean {
    if (!info || typeof info !== 'object') return false;
    const i = info as Record<string, unknown>;
    if (!Array.isArray(i.sessions)) return false;
    const names = new Map<string, string>();
    if (Array.isArray(i.projects)) {
      for (const p of i.projects as Array<Record<string, unknown>>) {
        if (p && typeof p.id === 'string' && typeof p.name === 'string') names.set(p.id, p.name);
      }
    }
    const list: SessionState[] = [];
    for (const s of i.sessions as Array<Record<string, unknown>>) {
      if (!s || typeof s.projectId !== 'string' || typeof s.sessionId !== 'string' || typeof s.status !== 'string') continue;
      list.push({
        sessionId: s.sessionId,
        projectId: s.projectId,
        status: s.status,
        projectName: names.get(s.projectId) ?? s.projectId,
        name: str(s.name),
        lastUserMessage: str(s.lastUserMessage),
        lastStartedAt: str(s.lastStartedAt),
        lastCompletedAt: str(s.lastCompletedAt),
      });
    }
    this.byNode.set(nodeId, list);
    return true;
  }

  applyNodeNotify(nodeId: string, payload: { kind: string; sessionId?: string; projectId?: string; data?: unknown }): boolean {
    if (payload.kind !== 'session_status') return false;
    const d = (payload.data && typeof payload.data === 'object' ? payload.data : {}) as Record<string, unknown>;
    const sid = payload.sessionId;
    const pid = payload.projectId;
    if (typeof sid !== 'string' || typeof pid !== 'string' || typeof d.status !== 'string') return false;
    const list = this.byNode.get(nodeId) ?? [];
    const idx = list.findIndex((s) => s.sessionId === sid && s.projectId === pid);
    if (d.status === 'deleted') {
      if (idx < 0) return false;
      this.byNode.set(nodeId, list.filter((_, i) => i !== idx));
      return true;
    }
    if (idx < 0) {
      this.byNode.set(nodeId, [
        ...list,
        { sessionId: sid, projectId: pid, status: d.status, projectName: pid, name: null, lastUserMessage: str(d.lastUserMessage), lastStartedAt: str(d.lastStartedAt), lastCompletedAt: null },
      ]);
      return true;
    }
    const cur = list[idx];
    const next: SessionState = { ...cur, status: d.status };
    if (typeof d.lastUserMessage === 'string') next.lastUserMessage = d.lastUserMessage;
    if (typeof d.lastStartedAt === 'string') next.lastStartedAt = d.lastStartedAt;
    if (next.status === cur.status && next.lastUserMessage === cur.lastUserMessage && next.lastStartedAt === cur.lastStartedAt) return false;
    const copy = list.slice();
    copy[idx] = next;
    this.byNode.set(nodeId, copy);
    return true;
  }
}
