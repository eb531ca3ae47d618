// A 10,000-event GEPA run for the page's benches: the run, its events (candidates registered and
// evaluated, their time and detail in each row), a port that pages them as the application does,
// the run's visual, and the replayed shell as the visual pane draws it.
import type { OptimizerEventEnvelope, OptimizerRunRecord, OptimizerStateSlice } from '../src/bridge/optimizerRecords';
import type { RunReplayPort } from '../src/optimizers/runReplay';
import { Shell } from '../src/visuals/host/OptimizerRunShell';
import { optimizerLive, useOptimizerReplay } from '../src/visuals/useOptimizerReplay';

export const EVENTS = 10_000;
const RUN = 'gepa_banking77_bench';

const run: OptimizerRunRecord = {
  schemaVersion: 'optimizer_run.v1', id: RUN, algorithmId: 'gepa', status: 'completed', source: 'local', createdAt: '2026-01-01T00:00:00+00:00', cursorSeq: EVENTS,
  capabilities: {}, executionBindings: [], inputRefs: [], outputRefs: [], visualRefs: [], summary: {},
  usage: { costUsd: 2.4, promptTokens: 1e6, completionTokens: 2e5, rollouts: 240, wallTimeMs: 1, extra: {} },
};
// Every 200th event moves the frontier on by a generation; the others register and evaluate candidates.
const events: OptimizerEventEnvelope[] = Array.from({ length: EVENTS }, (_, i) => ({
  schemaVersion: 'optimizer_event.v1',
  type: i % 200 === 199 ? 'frontier.updated' : i % 2 ? 'candidate.evaluated' : 'candidate.registered',
  sequenceNumber: i + 1,
  occurredAt: `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}+00:00`,
  optimizerRunId: RUN,
  algorithmId: 'gepa',
  delta: i % 200 === 199 ? { generation: (i + 1) / 200, best_train_reward: 0.5 + (i / EVENTS) * 0.4 } : { candidate_id: `c${i % 50}`, score: (i % 100) / 100 },
  raw: {},
}));
const candidates: OptimizerStateSlice[] = [
  { schemaVersion: 'optimizer_state_slice.v1', projectionSchemaVersion: 'gepa.candidates.v1', runId: RUN, algorithmId: 'gepa', sliceId: 'gepa.candidates', cursorSeq: EVENTS, updatedAt: 't', data: { candidates: Array.from({ length: 50 }, (_, i) => ({ id: `c${i}`, score: i / 50 })) } },
];

const port: RunReplayPort = {
  get: async () => run,
  eventsAfter: async (_id, after, limit) => events.slice(after, after + limit),
  refresh: async () => run,
  list: async () => [run],
  recordReady: async () => undefined,
  report: () => undefined,
};

const visual = {
  schemaVersion: 'v', id: 'vis_bench', currentRevision: 1, title: 'GEPA · bench', templateId: 'optimizer.gepa.live.v1', status: 'live' as const, rendererKind: 'react' as const,
  bindings: { schemaVersion: 'orvex.visual-bindings.v1', slots: [{ slot: 'optimizer_run', kind: 'optimizer_run', source: RUN, schema: 'optimizer_run.v1' }] },
  metadata: {}, createdAt: 't', updatedAt: 't',
};

export function Replayed() {
  const state = useOptimizerReplay(visual, port);
  return (
    <Shell
      visual={visual as never}
      title={visual.title}
      slots={[]}
      projections={{}}
      live={optimizerLive(state)}
      optimizer={state}
      report={() => undefined}
      observe={() => undefined}
      fetchSlices={async () => candidates}
    />
  );
}


/** How far the shown replay has come: the replayed cursor once the run has ended, else -1. */
export function replayedThrough(): number {
  const cursor = document.querySelector('[data-testid="optimizer-run-cursor"]');
  if (!cursor || cursor.getAttribute('data-state') !== 'terminal') return -1;
  return Number(/([\d,]+) of/.exec(cursor.textContent ?? '')?.[1].replace(/,/g, '') ?? -1);
}
