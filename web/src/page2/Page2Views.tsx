// The data, visuals, reports and hosted-session views as the workbench shows them: their entries
// in its navigation, their titles and the body of each. Each view loads on first use.
import { lazy, Suspense, type ReactNode } from 'react';

import type { AppEvent } from '../generated/commands';
import { viewTitle } from '../vantel/vantelModel';
import { visualEventAction } from '../visuals/visualsModel';

const DataView = lazy(() => import('../data/DataView').then((m) => ({ default: m.DataView })));
const VisualsView = lazy(() => import('../visuals/VisualsView').then((m) => ({ default: m.VisualsView })));
const ReportsView = lazy(() => import('../reports/ReportsView').then((m) => ({ default: m.ReportsView })));
const VantelView = lazy(() => import('../vantel/VantelView').then((m) => ({ default: m.VantelView })));

export type Page2View =
  | { kind: 'inventory' }
  | { kind: 'visuals'; visualId: string | null }
  | { kind: 'reports' }
  | { kind: 'sync' | 'async'; sessionId: string | null };

export const PAGE2_NAV: Array<[string, Page2View]> = [
  ['Data', { kind: 'inventory' }],
  ['Visuals', { kind: 'visuals', visualId: null }],
  ['Reports', { kind: 'reports' }],
  ['Vantel · Live', { kind: 'sync', sessionId: null }],
  ['Vantel · Background', { kind: 'async', sessionId: null }],
];

const KINDS = new Set(PAGE2_NAV.map(([, view]) => view.kind));

export function isPage2View(view: { kind: string }): view is Page2View {
  return KINDS.has(view.kind as Page2View['kind']);
}

export function page2Title(view: Page2View): string {
  switch (view.kind) {
    case 'inventory':
      return 'Data';
    case 'visuals':
      return 'Visuals';
    case 'reports':
      return 'Reports';
    default:
      return viewTitle(view.kind);
  }
}

/** The view an application event brings forward: "visual.show" opens the Visuals view with its visual. */
export function shownBy(event: AppEvent): Page2View | null {
  const action = visualEventAction(event, null);
  return action.kind === 'open' ? { kind: 'visuals', visualId: action.visualId } : null;
}

export function Page2ViewBody({ view, navigate, sessionId = null }: { view: Page2View; navigate: (view: Page2View) => void; sessionId?: string | null }) {
  let body: ReactNode = null;
  switch (view.kind) {
    case 'inventory':
      body = <DataView onOpenVisual={(visualId) => navigate({ kind: 'visuals', visualId })} />;
      break;
    case 'visuals':
      body = <VisualsView openVisualId={view.visualId} sessionId={sessionId} onOpenVisual={(visualId) => navigate({ kind: 'visuals', visualId })} />;
      break;
    case 'reports':
      body = <ReportsView />;
      break;
    case 'sync':
    case 'async':
      body = <VantelView key={view.kind} mode={view.kind} sessionId={view.sessionId} onOpen={(id) => navigate({ kind: view.kind, sessionId: id })} />;
      break;
  }
  return <Suspense fallback={<p className="muted">Loading…</p>}>{body}</Suspense>;
}
