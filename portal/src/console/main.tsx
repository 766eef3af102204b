import { render } from 'preact';
import { DESKTOP_MODE, applyDesktopChrome } from '../shared/desktop';
import { requestAttentionPermissionOnce } from '../shared/attention';
import { hasBridge } from '../shared/globals';
import { I18nProvider } from '../shared/i18n-context';
import { App } from './app';
import { applyTheme } from './topbar';
import './console.css';

// Importing the desktop module above already decided desktop mode and installed the hub rewrite.
requestAttentionPermissionOnce();
applyDesktopChrome(document);
applyTheme();
document.documentElement.dataset.desktop = DESKTOP_MODE ? '1' : '0';

function InPageBall() {
  // Outside the shell the console shows its own small ball; in the shell the task-ball window takes that role.
  return <iframe class="cv-inpage-ball" src="./bubble.html" title="Corvane" />;
}

render(
  <I18nProvider>
    <App />
    {!hasBridge() && <InPageBall />}
  </I18nProvider>,
  document.getElementById('app')!,
);
