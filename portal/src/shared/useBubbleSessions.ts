import { useEffect, useRef, useState } from 'preact/hooks';
import { localNodeAccess } from './node-access';
import { nodeClientFor, type SessionState } from './node-client';
import { LocalSessions } from './bubble-sessions';

/** The local server's session list, live from its notification stream. */
export function useBubbleSessions(onCompleted: (name: string | null) => void): SessionState[] {
  const [list, setList] = useState<SessionState[]>([]);
  const completedRef = useRef(onCompleted);
  completedRef.current = onCompleted;

  useEffect(() => {
    const access = localNodeAccess();
    if (!access) return;
    const client = nodeClientFor(access);
    const model = new LocalSessions(client, {
      publish: (l) => setList(l),
      completed: (name) => completedRef.current(name),
    });
    void model.refresh();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void model.refresh();
    };
    const onOnline = () => void model.refresh();
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('online', onOnline);
    const off = client.subscribeNotify((n) => model.handle(n));
    return () => {
      model.dispose();
      off();
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('online', onOnline);
    };
  }, []);

  return list;
}
