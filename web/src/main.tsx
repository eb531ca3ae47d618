import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { installBridgeGroups } from './bridge/groups';
import { installDragRegions } from './bridge/window';
import { Page2Host } from './page2/Page2Views';
import { Workbench } from './view/Workbench';
import './styles.css';

installBridgeGroups();
installDragRegions(document);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Page2Host>
        <Workbench />
      </Page2Host>
    </StrictMode>,
  );
}
