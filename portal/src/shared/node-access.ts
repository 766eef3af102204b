import { nonEmpty, pageGlobals, type CvGlobals } from './globals';

export interface NodeDescriptor {
  id: string;
  label: string;
  mode: 'http';
  endpoint: string;
  platform?: string;
  managed: true;
  admin: boolean;
}

export interface LocalNodeAccess {
  descriptor: NodeDescriptor;
  apiKey: string;
}

export function stripOneSlash(s: string): string {
  return s.endsWith('/') ? s.slice(0, -1) : s;
}

/** Built from the globals at each use, so an assignment takes effect at once. */
export function localNodeAccess(g: CvGlobals = pageGlobals()): LocalNodeAccess | null {
  const http = g.__CV_HTTP__;
  if (!nonEmpty(http)) return null;
  const admin = nonEmpty(g.__CV_ADMIN_KEY__) ? g.__CV_ADMIN_KEY__ : '';
  const tenant = nonEmpty(g.__CV_API_KEY__) ? g.__CV_API_KEY__ : '';
  if (admin === '' && tenant === '') return null;
  const descriptor: NodeDescriptor = {
    id: nonEmpty(g.__CV_NODE_ID__) ? g.__CV_NODE_ID__ : 'local',
    label: 'Corvane Local',
    mode: 'http',
    endpoint: stripOneSlash(http),
    managed: true,
    admin: admin !== '',
  };
  if (g.__CV_PLATFORM__ !== undefined) descriptor.platform = g.__CV_PLATFORM__;
  return { descriptor, apiKey: admin !== '' ? admin : tenant };
}

/** Same server and same key: a client built for `a` may still speak for the page holding `b`. */
export function sameNodeAccess(a: LocalNodeAccess | null, b: LocalNodeAccess | null): boolean {
  if (a === null || b === null) return a === b;
  return a.descriptor.endpoint === b.descriptor.endpoint && a.apiKey === b.apiKey;
}

/** A value that changes exactly when the address or the key does: a dependency for whatever holds a client. */
export function nodeAccessKey(a: LocalNodeAccess | null): string {
  return a === null ? '' : `${a.descriptor.endpoint}\n${a.apiKey}`;
}

// The shell hands a new address or empty keys to a running page by assigning
// the globals again (its initialisation script run once more, or the reset's
// answer). Watching those assignments lets every holder of a client drop it
// and build a new one from what the globals say now.
const WATCHED = ['__CV_HTTP__', '__CV_API_KEY__', '__CV_ADMIN_KEY__'] as const;
const listeners = new Set<() => void>();
let watching = false;
let announced = false;

function announce(): void {
  // Once the whole script has run, so no listener sees a new address with an old key.
  if (announced) return;
  announced = true;
  queueMicrotask(() => {
    announced = false;
    for (const fn of [...listeners]) {
      try {
        fn();
      } catch (e) {
        console.warn('[node] access listener failed:', e);
      }
    }
  });
}

function watchGlobals(g: CvGlobals): void {
  if (watching) return;
  watching = true;
  for (const name of WATCHED) {
    const own = Object.getOwnPropertyDescriptor(g, name);
    // One we cannot replace stays as it is: clients still compare at each send.
    if (own && !own.configurable) continue;
    let value: unknown = own ? ('value' in own ? own.value : own.get?.call(g)) : undefined;
    Object.defineProperty(g, name, {
      configurable: true,
      enumerable: true,
      get: () => value,
      set: (v: unknown) => {
        if (v === value) return;
        value = v;
        announce();
      },
    });
  }
}

/** Calls `fn` after each change of the server's address or keys in the page globals; returns the unsubscribe. */
export function onNodeAccessChange(fn: () => void): () => void {
  watchGlobals(pageGlobals());
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}
