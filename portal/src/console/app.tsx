import { useEffect, useRef, useState } from 'preact/hooks';
import { listenShell } from '../shared/bridge';
import { isOpenTarget, routeForTarget } from '../shared/open-target';
import { matchRoute, navigate, useRoute } from '../shared/router';
import { DebugTools } from './debug';
import { HubProvider, useHub } from './hub';
import { TopBar } from './topbar';
import { UpdateDialog } from './update';
import { FleetSessionView, HelpView, LandingView, LocalSessionView, LocalView } from './views';
import { WorkspaceView } from './workspace';

/** Navigates to the targets the task ball hands over through the shell. */
function OpenTargetRouter() {
  const hub = useHub();
  const hubRef = useRef(hub);
  hubRef.current = hub;
  useEffect(
    () =>
      listenShell('cv://open-target', (payload) => {
        if (!isOpenTarget(payload)) return;
        const h = hubRef.current;
        void routeForTarget(payload, h.fleets, h.fleetOf).then(navigate);
      }),
    [],
  );
  return null;
}

function Screen({ route }: { route: string }) {
  const m = matchRoute(route);
  switch (m.view) {
    case 'workspace':
      return route === '/' ? <LandingView /> : <WorkspaceView />;
    case 'local':
      return <LocalView />;
    case 'help':
      return <HelpView />;
    case 'localSession':
      return <LocalSessionView projectId={m.projectId} sessionId={m.sessionId} />;
    case 'fleetSession':
      return <FleetSessionView fleetId={m.fleetId} nodeId={m.nodeId} projectId={m.projectId} sessionId={m.sessionId} />;
    default:
      return (
        <div class="cv-view" data-view="not-found">
          <code>{m.route}</code>
        </div>
      );
  }
}

export function App() {
  const route = useRoute();
  const [debugOpen, setDebugOpen] = useState(false);
  return (
    <HubProvider>
      <div class="cv-app">
        <TopBar route={route} onOpenDebug={() => setDebugOpen(true)} />
        <main class="cv-main">
          <Screen route={route} />
        </main>
        {debugOpen && <DebugTools onClose={() => setDebugOpen(false)} />}
        <UpdateDialog />
        <OpenTargetRouter />
      </div>
    </HubProvider>
  );
}
