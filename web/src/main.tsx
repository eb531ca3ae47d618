import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { installBridgeGroups } from './bridge/groups';
import { installDragRegions } from './bridge/window';
import { pageDiagnostics } from './page/pageDiagnostics';
import { Workbench } from './workbench/Workbench';
import './styles.css';

installBridgeGroups();
pageDiagnostics();
installDragRegions(document);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Workbench />
    </StrictMode>,
  );
}
