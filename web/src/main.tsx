import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';

import { installBridgeGroups } from './bridge/groups';
import { installDragRegions } from './bridge/window';
import { onStoreOpened } from './health/storeWait';
import { pageDiagnostics } from './page/pageDiagnostics';
import { Workbench } from './workbench/Workbench';
import './styles.css';

installBridgeGroups();
pageDiagnostics();
installDragRegions(document);

/** The workbench, made anew once a store that waited for room opens: a start from the beginning. */
function Started() {
  const [round, setRound] = useState(0);
  useEffect(() => onStoreOpened(() => setRound((n) => n + 1)), []);
  return <Workbench key={round} />;
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Started />
    </StrictMode>,
  );
}
