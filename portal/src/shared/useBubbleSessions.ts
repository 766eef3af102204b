import { useEffect, useRef, useState } from 'preact/hooks';
import { nodeAccessKey } from './node-access';
import { nodeClientFor, type SessionState } from './node-client';
import { LocalSessions } from './bubble-sessions';
import { useNodeAccess } from './useNodeAccess';

/** The local server's session list, live from its notification stream; built anew whenever the address or key changes. */
export function useBubbleSessions(onCompleted: (name: string | null) => void): SessionState[] {
  const [list, setList] = useState<SessionState[]>([]);
  const completedRef = useRef(onCompleted);
  completedRef.current = onCompleted;
  const access = useNodeAccess();

  useEffect(() => {
    // What the old server listed is not the new one's.
    setList((l) => (l.length ? [] : l));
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
  }, [nodeAccessKey(access)]);

  return list;
}
