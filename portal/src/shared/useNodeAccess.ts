import { useEffect, useState } from 'preact/hooks';
import { localNodeAccess, nodeAccessKey, onNodeAccessChange, type LocalNodeAccess } from './node-access';

/** The page's access to the local server as the globals hold it now; the component renders again when it changes. */
export function useNodeAccess(): LocalNodeAccess | null {
  const [, setSeen] = useState(0);
  const access = localNodeAccess();
  const first = nodeAccessKey(access);
  useEffect(() => {
    const off = onNodeAccessChange(() => setSeen((n) => n + 1));
    // A change between the first render and now came before anyone listened.
    if (nodeAccessKey(localNodeAccess()) !== first) setSeen((n) => n + 1);
    return off;
  }, []);
  return access;
}
