import { useEffect, useState } from 'preact/hooks';

/** Under the shell's own scheme the route lives in the fragment; over http(s) in the path. */
export function usesHashRouting(protocol: string): boolean {
  return protocol !== 'http:' && protocol !== 'https:';
}

export function currentRoute(): string {
  if (usesHashRouting(location.protocol)) {
    const h = location.hash.replace(/^#/, '');
    return h.startsWith('/') ? h : '/';
  }
  return location.pathname || '/';
}

const listeners = new Set<() => void>();

export function navigate(route: string): void {
  if (usesHashRouting(location.protocol)) {
    if (location.hash !== '#' + route) location.hash = route;
  } else {
    history.pushState(null, '', route);
  }
  for (const l of listeners) l();
}

export function useRoute(): string {
  const [route, setRoute] = useState(currentRoute());
  useEffect(() => {
    const upd = () => setRoute(currentRoute());
    listeners.add(upd);
    window.addEventListener('hashchange', upd);
    window.addEventListener('popstate', upd);
    return () => {
      listeners.delete(upd);
      window.removeEventListener('hashchange', upd);
      window.removeEventListener('popstate', upd);
    };
  }, []);
  return route;
}

/** Where the console reloads after a data reset: the current path cut after its last "/". */
export function resetReloadPath(pathname: string): string {
  const cut = pathname.slice(0, pathname.lastIndexOf('/') + 1);
  return cut === '' ? '/' : cut;
}

export type RouteMatch =
  | { view: 'workspace' }
  | { view: 'local' }
  | { view: 'help' }
  | { view: 'localSession'; projectId: string; sessionId: string }
  | { view: 'fleetSession'; fleetId: string; nodeId: string; projectId: string; sessionId: string }
  | { view: 'notFound'; route: string };

function dec(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function matchRoute(route: string): RouteMatch {
  const path = route.split('?')[0];
  if (path === '/' || path === '' || path === '/workspace') return { view: 'workspace' };
  if (path === '/local') return { view: 'local' };
  if (path === '/help') return { view: 'help' };
  let m = /^\/local\/sessions\/p\/([^/]+)\/s\/([^/]+)$/.exec(path);
  if (m) return { view: 'localSession', projectId: dec(m[1]), sessionId: dec(m[2]) };
  m = /^\/fleets\/([^/]+)\/nodes\/([^/]+)\/sessions\/p\/([^/]+)\/s\/([^/]+)$/.exec(path);
  if (m) return { view: 'fleetSession', fleetId: dec(m[1]), nodeId: dec(m[2]), projectId: dec(m[3]), sessionId: dec(m[4]) };
  return { view: 'notFound', route };
}
