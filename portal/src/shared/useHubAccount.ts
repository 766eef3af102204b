import { useEffect, useState } from 'preact/hooks';
import { defaultHubBase } from './desktop';
import { KEYS, readHubAccount, type HubAccount } from './storage';

export const ACCOUNT_EVENT = 'corvane:portal-account';

/** The stored hub login, re-read when this page or another one changes it. */
export function useHubAccount(): HubAccount | null {
  const [acc, setAcc] = useState<HubAccount | null>(() => readHubAccount(defaultHubBase()));
  useEffect(() => {
    const reread = () => setAcc(readHubAccount(defaultHubBase()));
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === KEYS.account || e.key === KEYS.token) reread();
    };
    window.addEventListener(ACCOUNT_EVENT, reread);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(ACCOUNT_EVENT, reread);
      window.removeEventListener('storage', onStorage);
    };
  }, []);
  return acc;
}
