// The body of each view reached from the workbench's navigation (data, visuals, reports,
// optimizers and the hosted research agent's sessions). Each loads on first use.
import { lazy, Suspense, type ReactNode } from 'react';

import type { NavView } from './viewState';

const DataView = lazy(() => import('../data/DataView').then((m) => ({ default: m.DataView })));
const VisualsView = lazy(() => import('../visuals/VisualsView').then((m) => ({ default: m.VisualsView })));
const ReportsView = lazy(() => import('../reports/ReportsView').then((m) => ({ default: m.ReportsView })));
const OptimizersView = lazy(() => import('../optimizers/OptimizersView').then((m) => ({ default: m.OptimizersView })));
const VantelView = lazy(() => import('../vantel/VantelView').then((m) => ({ default: m.VantelView })));

export interface NavViewBodyProps {
  view: NavView;
  navigate: (view: NavView) => void;
  /** The conversation last open: new visuals belong to it. */
  sessionId?: string | null;
  /** The stored width of the Visuals view's list. */
  visualsListWidth?: number;
  /** Opens a new conversation starting with a prompt. */
  onStartConversation?: ((prompt: string) => void) | null;
}

export function NavViewBody({ view, navigate, sessionId = null, visualsListWidth, onStartConversation = null }: NavViewBodyProps) {
  let body: ReactNode = null;
  switch (view.kind) {
    case 'inventory':
      body = <DataView onOpenVisual={(visualId) => navigate({ kind: 'visuals', visualId })} />;
      break;
    case 'visuals':
      body = <VisualsView openVisualId={view.visualId} sessionId={sessionId} listWidth={visualsListWidth} onOpenVisual={(visualId) => navigate({ kind: 'visuals', visualId })} />;
      break;
    case 'reports':
      body = <ReportsView />;
      break;
    case 'optimizers':
      body = <OptimizersView sessionId={sessionId} onOpenVisual={(visualId) => navigate({ kind: 'visuals', visualId })} onStartConversation={onStartConversation} />;
      break;
    case 'sync':
    case 'async':
      body = <VantelView key={view.kind} mode={view.kind} sessionId={view.sessionId} onOpen={(id) => navigate({ kind: view.kind, sessionId: id })} />;
      break;
  }
  return <Suspense fallback={<p className="muted">Loading…</p>}>{body}</Suspense>;
}
