// The side panel beside a conversation: what it produced (Outputs), its agent threads with their
// turns and the provider events it recorded (Advanced), the diagnostics scoped to it, and for the
// local model its inference monitor. Beside other views it shows the diagnostics panel alone.
import { lazy, Suspense } from 'react';

import { outputsOf } from '../page/conversation';
import type { Conversation } from '../page/conversations';
import { isRegistered } from '../page/registered';
import { threadsOf } from '../page/threads';
import { ThreadCards } from './ThreadCards';

const DiagnosticsPanel = lazy(() => import('./DiagnosticsPanel').then((m) => ({ default: m.DiagnosticsPanel })));
const InferenceMonitor = lazy(() => import('./InferenceMonitor').then((m) => ({ default: m.InferenceMonitor })));

export type SideTab = 'outputs' | 'advanced' | 'diagnostics' | 'inference';

export interface SidePanelProps {
  /** The open conversation, or null beside any other view. */
  sessionId: string | null;
  /** The visual open in the Visuals view, which the diagnostics can be narrowed to. */
  visualId: string | null;
  conversation: Conversation | undefined;
  local: boolean;
  tab: string | null | undefined;
  onTab: (tab: SideTab) => void;
}

const LABELS: Record<SideTab, string> = { outputs: 'Outputs', advanced: 'Advanced', diagnostics: 'Diagnostics', inference: 'Inference' };

/** The tabs offered and the one shown: a stored tab that is not offered shows Outputs (or Diagnostics alone). */
export function sideTabs(inChat: boolean, local: boolean, stored: string | null | undefined): { tabs: SideTab[]; shown: SideTab } {
  const tabs: SideTab[] = inChat ? ['outputs', 'advanced', 'diagnostics', ...(local ? (['inference'] as SideTab[]) : [])] : ['diagnostics'];
  return { tabs, shown: tabs.includes(stored as SideTab) ? (stored as SideTab) : tabs[0] };
}

function Outputs({ conversation }: { conversation: Conversation | undefined }) {
  const { files, commands } = outputsOf(conversation?.items ?? []);
  if (files.length === 0 && commands.length === 0) return <p className="muted">Files the agent changes and commands it runs appear here.</p>;
  return (
    <div className="outputs" data-testid="outputs">
      {files.length > 0 && (
        <>
          <h4>Changed files</h4>
          <ul className="plain">
            {files.map((path) => (
              <li key={path}>
                <code>{path}</code>
              </li>
            ))}
          </ul>
        </>
      )}
      {commands.length > 0 && (
        <>
          <h4>Commands</h4>
          {commands.map((c) => (
            <details key={c.id} className={typeof c.exitCode === 'number' && c.exitCode !== 0 ? 'failed' : ''}>
              <summary>
                <code>{c.detail}</code>
                {typeof c.exitCode === 'number' && <span className="muted"> · exit {c.exitCode}</span>}
              </summary>
              {c.output && <pre className="output">{c.output}</pre>}
            </details>
          ))}
        </>
      )}
    </div>
  );
}

function Advanced({ sessionId, conversation }: { sessionId: string | null; conversation: Conversation | undefined }) {
  const events = (conversation?.page.events ?? []).filter((e) => e.source === 'codex');
  if (events.length === 0) return <p className="muted">No provider events recorded yet.</p>;
  return (
    <>
    {sessionId && isRegistered('codex_thread_read') && <ThreadCards sessionId={sessionId} threads={threadsOf(events)} />}
    <ol className="provider-events" data-testid="provider-events">
      {events.map((e, i) => (
        <li key={`${e.sessionSequence ?? 'live'}-${i}`}>
          <details>
            <summary title={e.createdAt}>
              <code>{e.kind}</code> <span className="muted">#{String(e.sessionSequence ?? '')}</span>
            </summary>
            <pre className="output">{JSON.stringify(e.payload, null, 2)}</pre>
          </details>
        </li>
      ))}
    </ol>
    </>
  );
}

export function SidePanel({ sessionId, visualId, conversation, local, tab, onTab }: SidePanelProps) {
  const { tabs, shown } = sideTabs(sessionId !== null, local, tab);
  return (
    <>
      <div className="tabs" role="tablist">
        {tabs.map((t) => (
          <button key={t} role="tab" aria-selected={t === shown} className={t === shown ? 'active' : ''} onClick={() => onTab(t)} data-testid={`side-tab-${t}`}>
            {LABELS[t]}
          </button>
        ))}
      </div>
      <div className="side-body">
        <Suspense fallback={<p className="muted">Loading…</p>}>
          {shown === 'outputs' && <Outputs conversation={conversation} />}
          {shown === 'advanced' && <Advanced sessionId={sessionId} conversation={conversation} />}
          {shown === 'diagnostics' && <DiagnosticsPanel sessionId={sessionId} visualId={visualId} />}
          {shown === 'inference' && <InferenceMonitor keep={60} />}
        </Suspense>
      </div>
    </>
  );
}
