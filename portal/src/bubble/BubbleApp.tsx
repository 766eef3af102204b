import { useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { listenShell, softCall } from '../shared/bridge';
import { computeSummary, itemLabel, statusKey, statusTone, targetFor, type BubbleSummary, type BubbleTarget } from '../shared/bubble-summary';
import type { SessionState } from '../shared/node-client';
import { useBubbleSessions } from '../shared/useBubbleSessions';
import { useHubAccount } from '../shared/useHubAccount';
import { readAvatar, KEYS } from '../shared/storage';
import { useT } from './i18n';
import { BubbleGestures } from './gestures';
import { BubbleLayout, type Layout } from './layout';
import { useHubSessionFeed } from './useHubSessionFeed';

const GROUP_LIMIT = 4;

function openMain(target: BubbleTarget): void {
  void softCall('bubble_open_main', { target });
}

function useAvatar(): string | null {
  const [avatar, setAvatar] = useState<string | null>(readAvatar);
  useEffect(() => {
    const reread = () => setAvatar(readAvatar());
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === KEYS.avatar) reread();
    };
    window.addEventListener('corvane:avatar-changed', reread);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener('corvane:avatar-changed', reread);
      window.removeEventListener('storage', onStorage);
    };
  }, []);
  return avatar;
}

export function BubbleApp() {
  const t = useT();
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const layoutRef = useRef<BubbleLayout | null>(null);
  if (!layoutRef.current) {
    layoutRef.current = new BubbleLayout((l: Layout) => void softCall('bubble_set_layout', { layout: l }), () => rerender(undefined));
  }
  const layout = layoutRef.current;
  const gesturesRef = useRef<BubbleGestures | null>(null);
  if (!gesturesRef.current) {
    gesturesRef.current = new BubbleGestures(layout, {
      drag: () => softCall('bubble_drag'),
      openWorkspace: () => openMain({ kind: 'workspace' }),
    });
  }
  const gestures = gesturesRef.current;

  const local = useBubbleSessions((name) => {
    layout.showMessage(name ? t('bubble.completedName', { name }) : t('bubble.completed'));
  });
  const account = useHubAccount();
  const remote = useHubSessionFeed(account);
  const avatar = useAvatar();
  const summary = useMemo(() => computeSummary(local, remote), [local, remote]);

  useEffect(() => {
    const off = listenShell(
      'cv://bubble-drag-end',
      () => gestures.dragEnd(),
      (err) => console.warn('[bubble] cv://bubble-drag-end subscription failed:', err),
    );
    return () => {
      off();
      layout.dispose();
    };
  }, []);

  return (
    <BubbleView
      summary={summary}
      layout={layout.layout}
      message={layout.message}
      avatar={avatar}
      onEnter={() => layout.enter()}
      onLeave={() => layout.leave()}
      onClose={() => layout.closePanel()}
      onOpen={(s) => openMain(targetFor(s, summary))}
      ballHandlers={{
        onPointerDown: (e: PointerEvent) => {
          if (!gestures.down(e.button, e.clientX, e.clientY)) return;
          try {
            (e.currentTarget as Element).setPointerCapture(e.pointerId);
          } catch {
            /* capture is optional */
          }
        },
        onPointerMove: (e: PointerEvent) => gestures.move(e.clientX, e.clientY),
        onPointerUp: () => gestures.up(),
        onPointerCancel: () => gestures.cancel(),
      }}
      t={t}
    />
  );
}

export interface BubbleViewProps {
  summary: BubbleSummary;
  layout: Layout;
  message: string | null;
  avatar: string | null;
  onEnter(): void;
  onLeave(): void;
  onClose(): void;
  onOpen(s: SessionState): void;
  ballHandlers: Record<string, (e: PointerEvent) => void>;
  t: (key: string, vars?: Record<string, string | number>) => string;
}

function headline(s: BubbleSummary, t: BubbleViewProps['t']): string {
  if (s.mode === 'waiting') return t('bubble.headlineWaiting', { n: s.count });
  if (s.mode === 'error') return t('bubble.headlineError', { n: s.count });
  if (s.mode === 'running') return t('bubble.headlineRunning', { n: s.count });
  return t('bubble.headlineIdle');
}

function Item({ s, tone, onOpen, t }: { s: SessionState; tone: string; onOpen(s: SessionState): void; t: BubbleViewProps['t'] }) {
  const label = itemLabel(s);
  return (
    <button type="button" class="bubble-item" title={t('bubble.openSession', { name: label })} onClick={() => onOpen(s)}>
      <span class={`bubble-dot tone-${tone}`} />
      <span class="bubble-item-label">{label}</span>
      <span class="bubble-item-status">{t(statusKey(s.status))}</span>
    </button>
  );
}

function Group({ head, items, done, onOpen, t, limit }: { head: string; items: SessionState[]; done?: boolean; onOpen(s: SessionState): void; t: BubbleViewProps['t']; limit: number }) {
  const shown = items.slice(0, limit);
  return (
    <div class="bubble-group">
      <div class="bubble-group-head">{head}</div>
      {shown.map((s) => (
        <Item key={s.sessionId} s={s} tone={done ? 'done' : statusTone(s.status)} onOpen={onOpen} t={t} />
      ))}
      {items.length > limit && <div class="bubble-more">{t('bubble.more', { n: items.length - limit })}</div>}
    </div>
  );
}

export function BubbleView(p: BubbleViewProps) {
  const { summary: s, t } = p;
  const head = headline(s, t);
  const empty = s.items.length === 0 && s.recentCompletedItems.length === 0;
  const ballClass = ['bubble-ball', `mode-${s.mode}`, p.message !== null ? 'is-celebrating' : '', p.avatar ? 'has-avatar' : ''].filter(Boolean).join(' ');
  return (
    <div class={`bubble-root layout-${p.layout}`} onPointerEnter={p.onEnter} onPointerLeave={p.onLeave}>
      {p.layout === 'panel' && (
        <div class="bubble-panel">
          <button type="button" class="bubble-close" aria-label={t('bubble.closeHint')} title={t('bubble.closeHint')} onClick={p.onClose}>
            ×
          </button>
          {p.message !== null && <div class="bubble-message">{p.message}</div>}
          <div class="bubble-headline">{head}</div>
          {empty ? (
            <div class="bubble-empty">{t('bubble.panelEmpty')}</div>
          ) : (
            <div class="bubble-list">
              {s.waitingItems.length > 0 && <Group head={t('bubble.groupWaiting', { n: s.waiting })} items={s.waitingItems} onOpen={p.onOpen} t={t} limit={GROUP_LIMIT} />}
              {s.runningItems.length > 0 && <Group head={t('bubble.groupRunning', { n: s.running })} items={s.runningItems} onOpen={p.onOpen} t={t} limit={GROUP_LIMIT} />}
              {s.errorItems.length > 0 && <Group head={t('bubble.groupError', { n: s.error })} items={s.errorItems} onOpen={p.onOpen} t={t} limit={GROUP_LIMIT} />}
              {s.recentCompletedItems.length > 0 && (
                <Group head={t('bubble.groupCompleted', { n: s.recentCompletedItems.length })} items={s.recentCompletedItems} done onOpen={p.onOpen} t={t} limit={6} />
              )}
            </div>
          )}
          <div class="bubble-foot">{t('bubble.footHint')}</div>
        </div>
      )}
      {p.layout === 'toast' && p.message !== null && <div class="bubble-toast">{p.message}</div>}
      <button
        type="button"
        class={ballClass}
        aria-label={s.mode === 'idle' ? t('bubble.appName') : head}
        style={p.avatar ? { backgroundImage: `url(${JSON.stringify(p.avatar)})` } : undefined}
        {...p.ballHandlers}
      >
        {p.avatar && <span class="bubble-scrim" />}
        {p.message !== null && <span class="bubble-ripple" />}
        {s.mode === 'idle' ? (
          <span class="bubble-idle-mark" />
        ) : (
          <span key={`${s.mode}:${s.count}`} class="bubble-count">
            {s.count}
          </span>
        )}
      </button>
    </div>
  );
}
