import { useEffect, useState } from 'preact/hooks';
import { attention, localNodeAttention } from '../shared/attention';
import { dragRegion, DESKTOP_MODE } from '../shared/desktop';
import { useT } from '../shared/i18n-context';
import { nodeAccessKey } from '../shared/node-access';
import { nodeClientFor } from '../shared/node-client';
import { useNodeAccess } from '../shared/useNodeAccess';
import { navigate } from '../shared/router';
import { getItem, KEYS, setItem } from '../shared/storage';
import { nodeTitle, useHub } from './hub';
import { openSignIn } from './topbar';

export function LandingView() {
  const t = useT();
  return (
    <div class="cv-view cv-landing" data-view="landing" {...dragRegion()}>
      <h1>Corvane</h1>
      <button type="button" class="cv-btn primary" onClick={() => navigate('/workspace')}>
        {t('nav.workspace')}
      </button>
    </div>
  );
}

export function LocalView() {
  const t = useT();
  const key = KEYS.hintDismissed + 'desktop-tray';
  const [dismissed, setDismissed] = useState(getItem(key) === '1');
  const access = useNodeAccess();
  const hub = useHub();
  return (
    <div class="cv-view" data-view="local">
      <h1>{t('local.title')}</h1>
      {DESKTOP_MODE && !dismissed && (
        <div class="cv-hintbox" data-testid="tray-hint">
          <span>{t('local.trayHint')}</span>
          <button
            type="button"
            class="cv-dialog-x"
            aria-label={t('common.close')}
            onClick={() => {
              setItem(key, '1');
              setDismissed(true);
            }}
          >
            ×
          </button>
        </div>
      )}
      {access && (
        <>
          <p>{t('local.welcome')}</p>
          <p class="cv-kv-line">
            <span>{access.descriptor.label}</span> <code>{access.descriptor.endpoint}</code>
          </p>
          {/* Linking needs a cloud account: the one click leads to the sign-in, after which the
              hub's traffic runs through this computer's node. Once signed in there is nothing to offer. */}
          {!hub.account && (
            <button type="button" class="cv-btn primary" data-testid="local-link" onClick={openSignIn}>
              {t('local.link')}
            </button>
          )}
        </>
      )}
    </div>
  );
}

/** Alerts from the local node's own stream while a project of it is open. */
function useLocalProjectAlerts(projectId: string) {
  const t = useT();
  const access = useNodeAccess();
  useEffect(() => {
    if (!access) return;
    return nodeClientFor(access).subscribeNotify((n) => {
      const req = localNodeAttention(n, projectId, nodeTitle(n.kind, n.data, t));
      if (req) attention().request(req);
    });
  }, [projectId, nodeAccessKey(access)]);
}

export function LocalSessionView({ projectId, sessionId }: { projectId: string; sessionId: string }) {
  const t = useT();
  useLocalProjectAlerts(projectId);
  return (
    <div class="cv-view" data-view="local-session">
      <h1>{t('session.title')}</h1>
      <dl class="cv-params">
        <dt>{t('session.node')}</dt>
        <dd data-param="node">{t('local.title')}</dd>
        <dt>{t('session.project')}</dt>
        <dd data-param="projectId">{projectId}</dd>
        <dt>{t('session.title')}</dt>
        <dd data-param="sessionId">{sessionId}</dd>
      </dl>
    </div>
  );
}

export function FleetSessionView(p: { fleetId: string; nodeId: string; projectId: string; sessionId: string }) {
  const t = useT();
  return (
    <div class="cv-view" data-view="fleet-session">
      <h1>{t('session.title')}</h1>
      <dl class="cv-params">
        <dt>{t('session.fleet')}</dt>
        <dd data-param="fleetId">{p.fleetId}</dd>
        <dt>{t('session.node')}</dt>
        <dd data-param="nodeId">{p.nodeId}</dd>
        <dt>{t('session.project')}</dt>
        <dd data-param="projectId">{p.projectId}</dd>
        <dt>{t('session.title')}</dt>
        <dd data-param="sessionId">{p.sessionId}</dd>
      </dl>
    </div>
  );
}

export function HelpView() {
  const t = useT();
  return (
    <div class="cv-view" data-view="help">
      <h1>{t('help.title')}</h1>
      {DESKTOP_MODE && (
        <details class="cv-faq" data-testid="faq-close" open>
          <summary>{t('help.faqCloseQ')}</summary>
          <p>{t('help.faqCloseA')}</p>
        </details>
      )}
    </div>
  );
}
