// Runs the replay of an open optimizer run visual (a visual whose bindings hold the
// "optimizer_run" slot): the run and its events, caught up on the application's "optimizer."
// events and refreshed until the run ends. Nothing runs for other visuals.
import { useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { VisualRecord } from '../generated/commands';
import { boundRunId, RunReplay, type RunReplayPort, type RunReplayState } from '../optimizers/runReplay';
import { pageDiagnostics } from '../page/pageDiagnostics';
import { useRuntimeEvents } from '../view/pageEvents';
import type { LiveReplay } from './useLiveReplay';

export const bridgeReplayPort: RunReplayPort = {
  get: (runId) => bridge.optimizers.get(runId),
  eventsAfter: (runId, afterSeq, limit) => bridge.optimizers.eventsAfter(runId, afterSeq, limit),
  refresh: (runId) => bridge.optimizers.refresh(runId),
  list: (query) => bridge.optimizers.list(query),
  recordReady: (request) => bridge.optimizers.recordVisualReady(request),
  report: (diagnostic) => pageDiagnostics().report(diagnostic),
};

export function useOptimizerReplay(visual: Pick<VisualRecord, 'id' | 'templateId' | 'bindings' | 'metadata'> | null, port: RunReplayPort = bridgeReplayPort): RunReplayState | null {
  const runId = visual ? boundRunId(visual.bindings) : null;
  const [state, setState] = useState<RunReplayState | null>(null);
  const replay = useRef<RunReplay | null>(null);
  // The visual is read again on events and focus; only another visual or run starts anew.
  const shown = useRef(visual);
  shown.current = visual;
  const visualId = visual?.id ?? null;
  useEffect(() => {
    setState(null);
    const v = shown.current;
    if (!runId || !v) return;
    const r = new RunReplay({ visualId: v.id, runId, templateId: v.templateId, metadata: v.metadata }, port, setState);
    replay.current = r;
    void r.start();
    return () => {
      r.stop();
      replay.current = null;
    };
  }, [visualId, runId, port]);
  useRuntimeEvents((event) => void replay.current?.onEvent(event));
  return state;
}

/** The replay as the visual pane and the template host see a live visual. */
export function optimizerLive(state: RunReplayState | null): LiveReplay {
  if (!state) return { state: 'live', events: 0, missingTransport: [], error: null };
  const shown = state.state === 'loading' ? 'live' : state.state;
  return { state: shown, events: state.events.length, missingTransport: [], error: state.error };
}
