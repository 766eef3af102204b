import { useEffect, useState } from 'preact/hooks';
import { GatewayRealtime } from '../shared/gateway/client';
import { RemoteSessions } from '../shared/bubble-sessions';
import type { SessionState } from '../shared/node-client';
import type { HubAccount } from '../shared/storage';

/** Remote sessions from the hub's realtime feed, one client per base URL and token. */
export function useHubSessionFeed(account: HubAccount | null): ReadonlyMap<string, readonly SessionState[]> {
  const [byNode, setByNode] = useState<ReadonlyMap<string, readonly SessionState[]>>(new Map());
  const base = account?.baseUrl ?? '';
  const token = account?.token ?? '';

  useEffect(() => {
    if (!token) {
      setByNode(new Map());
      return;
    }
    const remote = new RemoteSessions();
    const client = new GatewayRealtime({ baseUrl: base, token, client: 'web' });
    const publish = () => setByNode(new Map(remote.byNode));
    client.subscribe((news) => {
      if (news.kind === 'nodeInfo') {
        if (remote.applyNodeInfo(news.info.nodeId, news.info.payload)) publish();
      } else if (news.kind === 'nodeNotify') {
        if (remote.applyNodeNotify(news.notify.nodeId, news.notify.payload)) publish();
      }
    });
    void client.connect();
    return () => client.close();
  }, [base, token]);

  return byNode;
}
