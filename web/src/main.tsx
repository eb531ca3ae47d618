import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { installBridgeGroups } from './bridge/groups';
import { installDragRegions } from './bridge/window';
import { App } from './view/App';
import { shellServices } from './view/services';
import './styles.css';

installBridgeGroups();
installDragRegions(document);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App services={shellServices} />
    </StrictMode>,
  );
}
