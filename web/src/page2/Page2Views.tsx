// The data, visuals, reports, hosted-session and settings views, behind one entry point for the
// application shell: the shell keeps the view state and hands it here with a way to move to
// another view. Each view loads on first use.
import { lazy, Suspense, useState, type ReactNode } from 'react';

import { visualEventAction } from '../visuals/visualsModel';
import { useRuntimeEvents } from './shared';

const DataView = lazy(() => import('../data/DataView').then((m) => ({ default: m.DataView })));
const VisualsView = lazy(() => import('../visuals/VisualsView').then((m) => ({ default: m.VisualsView })));
const ReportsView = lazy(() => import('../reports/ReportsView').then((m) => ({ default: m.ReportsView })));
const VantelView = lazy(() => import('../vantel/VantelView').then((m) => ({ default: m.VantelView })));
const AccountSettings = lazy(() => import('../account/AccountSettings').then((m) => ({ default: m.AccountSettings })));
const InferenceSettings = lazy(() => import('../inference/InferenceSettings').then((m) => ({ default: m.InferenceSettings })));
const VoiceSettings = lazy(() => import('../voice/VoiceSettings').then((m) => ({ default: m.VoiceSettings })));

export type Page2View =
  | { kind: 'inventory' }
  | { kind: 'visuals'; visualId: string | null }
  | { kind: 'reports' }
  | { kind: 'sync' | 'async'; sessionId: string | null }
  | { kind: 'settings'; section: 'account' | 'inference' | 'voice' };

export const PAGE2_NAV: Array<[string, Page2View]> = [
  ['Data', { kind: 'inventory' }],
  ['Visuals', { kind: 'visuals', visualId: null }],
  ['Reports', { kind: 'reports' }],
  ['Vantel · Live', { kind: 'sync', sessionId: null }],
  ['Vantel · Background', { kind: 'async', sessionId: null }],
  ['Account', { kind: 'settings', section: 'account' }],
  ['Inference', { kind: 'settings', section: 'inference' }],
  ['Voice', { kind: 'settings', section: 'voice' }],
];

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
    case 'settings':
      body = view.section === 'account' ? <AccountSettings /> : view.section === 'inference' ? <InferenceSettings /> : <VoiceSettings />;
      break;
  }
  return <Suspense fallback={<p className="muted">Loading…</p>}>{body}</Suspense>;
}

/**
 * A stand-in shell: a row of view buttons over either the first view (`children`) or one of
 * these views. The application shell replaces it by adding PAGE2_NAV to its own navigation.
 */
export function Page2Host({ children }: { children: ReactNode }) {
  const [view, setView] = useState<Page2View | null>(null);
  // "visual.show" brings the Visuals view forward with the visual it names.
  useRuntimeEvents((event) => {
    const action = visualEventAction(event, null);
    if (action.kind === 'open') setView({ kind: 'visuals', visualId: action.visualId });
  });
  return (
    <>
      <nav className="page2-nav" data-testid="page2-nav">
        <button className={view === null ? 'active' : ''} onClick={() => setView(null)}>
          Overview
        </button>
        {PAGE2_NAV.map(([label, target]) => (
          <button
            key={label}
            data-testid={`nav-${label}`}
            className={view && view.kind === target.kind && (view.kind !== 'settings' || (target.kind === 'settings' && view.section === target.section)) ? 'active' : ''}
            onClick={() => setView(target)}
          >
            {label}
          </button>
        ))}
      </nav>
      {view === null ? children : <Page2ViewBody view={view} navigate={setView} />}
    </>
  );
}
