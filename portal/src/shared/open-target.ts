export type OpenTarget =
  | { kind: 'workspace' }
  | { kind: 'session'; nodeId: string | null; projectId: string; sessionId: string };

export interface FleetLike {
  id: string;
  nodes: string[];
}

export function isOpenTarget(v: unknown): v is { kind: string } & Record<string, unknown> {
  return !!v && typeof v === 'object' && ((v as { kind?: unknown }).kind === 'workspace' || (v as { kind?: unknown }).kind === 'session');
}

const enc = encodeURIComponent;

/**
 * The console route for a target. `hubFleetOf` asks the hub (while signed in)
 * when no known fleet holds the node; a failure counts as none.
 */
export async function routeForTarget(
  t: Record<string, unknown>,
  knownFleets: readonly FleetLike[],
  hubFleetOf: ((nodeId: string) => Promise<string | null>) | null,
): Promise<string> {
  if (t.kind === 'workspace') return '/workspace';
  const projectId = typeof t.projectId === 'string' ? t.projectId : '';
  const sessionId = typeof t.sessionId === 'string' ? t.sessionId : '';
  if (!projectId || !sessionId) return '/workspace';
  const tail = `/sessions/p/${enc(projectId)}/s/${enc(sessionId)}`;
  const nodeId = t.nodeId;
  if (nodeId === null || nodeId === undefined || nodeId === '') return `/local${tail}`;
  const node = String(nodeId);
  let fleetId: string | null = knownFleets.find((f) => f.id !== 'shared' && Array.isArray(f.nodes) && f.nodes.includes(node))?.id ?? null;
  if (fleetId === null && hubFleetOf) {
    try {
      fleetId = await hubFleetOf(node);
    } catch {
      fleetId = null;
    }
  }
  if (!fleetId) return '/workspace';
  return `/fleets/${enc(fleetId)}/nodes/${enc(node)}${tail}`;
}
