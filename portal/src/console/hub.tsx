import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { attention, hubAccountAttention, hubNodeAttention } from '../shared/attention';
import { GatewayRealtime, type Fleet } from '../shared/gateway/client';
import { hubRequest, setAccountFailureHandler } from '../shared/hub-http';
import { KEYS, removeItem } from '../shared/storage';
import { ACCOUNT_EVENT } from '../shared/useHubAccount';
import type { FleetLike } from '../shared/open-target';
import type { HubAccount } from '../shared/storage';
import { useHubAccount } from '../shared/useHubAccount';
import { useT } from '../shared/i18n-context';

export interface HubState {
  account: HubAccount | null;
  connected: boolean;
  fleets: readonly FleetLike[];
  /** The fleet the hub names for a node, or null. */
  fleetOf: ((nodeId: string) => Promise<string | null>) | null;
}

const HubContext = createContext<HubState>({ account: null, connected: false, fleets: [], fleetOf: null });

export function useHub(): HubState {
  return useContext(HubContext);
}

function nodeTitle(kind: string, data: unknown, t: (k: string) => string): string {
  const d = (data && typeof data === 'object' ? data : {}) as Record<string, unknown>;
  const name = typeof d.sessionName === 'string' && d.sessionName.trim() ? d.sessionName.trim() : '';
  const what =
    kind === 'approval_request'
      ? t('bubble.status.waitingApproval')
      : kind === 'question_asked'
        ? t('bubble.status.waitingQuestion')
        : kind === 'turn_completed'
          ? t('bubble.status.completed')
          : kind === 'turn_stopped'
            ? t('bubble.status.stopped')
            : kind === 'error'
              ? t('bubble.status.error')
              : t('bubble.appName');
  return name ? `${name} · ${what}` : what;
}

export { nodeTitle };

/** While signed in: the realtime feed for fleets and alerts. */
export function HubProvider({ children }: { children: ComponentChildren }) {
  const account = useHubAccount();
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  const [connected, setConnected] = useState(false);
  const [fleets, setFleets] = useState<readonly Fleet[]>([]);

  useEffect(() => {
    // A dead or disabled account signs the user out.
    setAccountFailureHandler(() => {
      removeItem(KEYS.account);
      removeItem(KEYS.token);
      window.dispatchEvent(new Event(ACCOUNT_EVENT));
    });
    return () => setAccountFailureHandler(null);
  }, []);

  useEffect(() => {
    if (!account) {
      setFleets([]);
      setConnected(false);
      return;
    }
    const client = new GatewayRealtime({ baseUrl: account.baseUrl, token: account.token, client: 'web' });
    const offState = client.onState((s) => {
      setConnected(s.connected);
      setFleets(s.fleets);
    });
    client.subscribe((news) => {
      if (news.kind === 'notification') {
        attention().request(hubAccountAttention(news.notification));
      } else if (news.kind === 'nodeNotify') {
        const p = news.notify.payload;
        const req = hubNodeAttention(news.notify.nodeId, p, nodeTitle(p.kind, p.data, tRef.current));
        if (req) attention().request(req);
      }
    });
    void client.connect();
    return () => {
      offState();
      client.close();
    };
  }, [account?.baseUrl, account?.token]);

  const fleetOf = account
    ? async (nodeId: string) => {
        const d = await hubRequest<{ fleetId?: unknown }>(account.baseUrl, `/api/hub/nodes/${encodeURIComponent(nodeId)}`, {
          token: account.token,
        });
        return d && typeof d.fleetId === 'string' && d.fleetId ? d.fleetId : null;
      }
    : null;

  return <HubContext.Provider value={{ account, connected, fleets, fleetOf }}>{children}</HubContext.Provider>;
}
