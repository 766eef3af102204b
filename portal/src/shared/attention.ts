import { directInvoke } from './bridge';
import { getItem, KEYS } from './storage';

export interface AttentionRequest {
  kind: string;
  title: string;
  body?: string;
  tag?: string;
}

export interface AttentionEnv {
  now(): number;
  /** Visible and focused: only a hidden or unfocused console alerts. */
  pageActive(): boolean;
  invoke(): ((cmd: string, args?: Record<string, unknown>) => Promise<unknown>) | null;
  browserNotify(title: string, body: string, tag: string): void;
  tone(kind: string): void;
  muted(): boolean;
}

export const DEDUP_WINDOW_MS = 5_000;

/** Dropped before they ever become attention requests. */
export const QUIET_NODE_KINDS = new Set(['session_status', 'session_snapshot', 'shell_tasks_changed']);
const KEPT_NODE_KINDS = new Set(['approval_request', 'question_asked', 'turn_completed', 'turn_stopped', 'error']);

export class AttentionPipeline {
  private readonly recent = new Map<string, number>();
  constructor(private readonly env: AttentionEnv) {}

  /** Returns true when the request alerted. */
  request(req: AttentionRequest): boolean {
    if (req.kind === 'session_status') return false;
    if (this.env.muted()) return false;
    if (this.env.pageActive()) return false;
    const tag = req.tag ?? `${req.kind}:${req.title}`;
    const now = this.env.now();
    const last = this.recent.get(tag);
    if (last !== undefined && now - last < DEDUP_WINDOW_MS) return false;
    for (const [k, t] of this.recent) if (now - t >= DEDUP_WINDOW_MS) this.recent.delete(k);
    this.recent.set(tag, now);
    const body = req.body ?? '';
    const invoke = this.env.invoke();
    if (invoke) {
      invoke('notify_attention', { title: req.title, body }).catch(() => {});
    } else {
      this.env.browserNotify(req.title, body, tag);
    }
    this.env.tone(req.kind);
    return true;
  }
}

/** Node notifications relayed by the hub: null when dropped. */
export function hubNodeAttention(
  nodeId: string,
  payload: { kind: string; sessionId?: string; data?: unknown },
  title: string,
): AttentionRequest | null {
  if (QUIET_NODE_KINDS.has(payload.kind)) return null;
  const kind = KEPT_NODE_KINDS.has(payload.kind) ? payload.kind : 'notification';
  const owner = payload.sessionId ? payload.sessionId : nodeId;
  return { kind, title, body: bodyOf(payload.data), tag: `${owner}:${payload.kind}` };
}

/** The local node's own stream: only events of the open project that carry a session. */
export function localNodeAttention(
  n: { kind: string; sessionId?: string; projectId?: string; data?: unknown },
  openProjectId: string | null,
  title: string,
): AttentionRequest | null {
  if (QUIET_NODE_KINDS.has(n.kind)) return null;
  if (!n.sessionId) return null;
  if (openProjectId !== null && n.projectId !== openProjectId) return null;
  const kind = KEPT_NODE_KINDS.has(n.kind) ? n.kind : 'notification';
  return { kind, title, body: bodyOf(n.data), tag: `${n.sessionId}:${n.kind}` };
}

export function hubAccountAttention(n: Record<string, unknown>): AttentionRequest {
  const title = typeof n.title === 'string' && n.title ? n.title : 'Corvane';
  const body = typeof n.body === 'string' ? n.body : typeof n.message === 'string' ? n.message : '';
  return { kind: 'notification', title, body, tag: `hub:${String(n.id ?? '')}` };
}

function bodyOf(data: unknown): string {
  if (data && typeof data === 'object') {
    const d = data as Record<string, unknown>;
    for (const k of ['message', 'text', 'question', 'summary', 'sessionName']) {
      if (typeof d[k] === 'string' && d[k]) return d[k] as string;
    }
  }
  return '';
}

const TONES: Record<string, number[]> = {
  approval_request: [660, 880],
  question_asked: [660, 880],
  error: [440, 330],
  turn_completed: [523, 659, 784],
  turn_stopped: [523, 440],
  notification: [740],
};

let audio: AudioContext | null = null;

export function playTone(kind: string): void {
  try {
    const Ctx = (window as unknown as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Ctx) return;
    audio ??= new Ctx();
    const seq = TONES[kind] ?? TONES.notification;
    let t = audio.currentTime;
    for (const f of seq) {
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = f;
      gain.gain.setValueAtTime(0.05, t);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.16);
      osc.connect(gain).connect(audio.destination);
      osc.start(t);
      osc.stop(t + 0.17);
      t += 0.14;
    }
  } catch {
    /* sound is a nicety */
  }
}

export function browserAttentionEnv(): AttentionEnv {
  return {
    now: () => Date.now(),
    pageActive: () => document.visibilityState === 'visible' && document.hasFocus(),
    invoke: directInvoke,
    browserNotify: (title, body, tag) => {
      if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
      try {
        new Notification(title, { body, tag, silent: true });
      } catch {
        /* ignored */
      }
    },
    tone: playTone,
    muted: () => getItem(KEYS.attentionMuted) === '1',
  };
}

let shared: AttentionPipeline | null = null;

export function attention(): AttentionPipeline {
  shared ??= new AttentionPipeline(browserAttentionEnv());
  return shared;
}

/** Once per page load: the shell's permission command, else the browser's prompt at the first gesture. */
export function requestAttentionPermissionOnce(): void {
  const invoke = directInvoke();
  if (invoke) {
    invoke('attention_request_permission').catch(() => {});
    return;
  }
  if (typeof Notification === 'undefined' || Notification.permission !== 'default') return;
  const ask = () => {
    window.removeEventListener('pointerdown', ask, true);
    window.removeEventListener('keydown', ask, true);
    try {
      void Notification.requestPermission();
    } catch {
      /* ignored */
    }
  };
  window.addEventListener('pointerdown', ask, true);
  window.addEventListener('keydown', ask, true);
}
