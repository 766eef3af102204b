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
