// What replaying a long optimizer run into its visual costs: a run of 10,000 events read in pages
// of 500 and drawn by the run shell, from mount to the first render that shows every event
// (the bench's time per iteration), and how many timeline rows that render puts in the
// document (printed once; the windowed list keeps it bounded). A measurement, not a test.
//   cd web && npx vitest bench --run bench/optimizer_replay.bench.tsx
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { bench, describe } from 'vitest';

import type { OptimizerEventEnvelope, OptimizerRunRecord, OptimizerStateSlice } from '../src/bridge/optimizerRecords';
import type { RunReplayPort } from '../src/optimizers/runReplay';
import { FakeIpc } from '../src/test/fakeIpc';
import { Shell } from '../src/visuals/host/OptimizerRunShell';
import { optimizerLive, useOptimizerReplay } from '../src/visuals/useOptimizerReplay';

const EVENTS = 10_000;
const RUN = 'gepa_banking77_bench';

const run: OptimizerRunRecord = {
  schemaVersion: 'optimizer_run.v1', id: RUN, algorithmId: 'gepa', status: 'completed', source: 'local', createdAt: '2026-01-01T00:00:00+00:00', cursorSeq: EVENTS,
  capabilities: {}, executionBindings: [], inputRefs: [], outputRefs: [], visualRefs: [], summary: {},
  usage: { costUsd: 2.4, promptTokens: 1e6, completionTokens: 2e5, rollouts: 240, wallTimeMs: 1, extra: {} },
};
const events: OptimizerEventEnvelope[] = Array.from({ length: EVENTS }, (_, i) => ({
  schemaVersion: 'optimizer_event.v1', type: i % 2 ? 'candidate.evaluated' : 'candidate.registered', sequenceNumber: i + 1, occurredAt: `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}+00:00`,
  optimizerRunId: RUN, algorithmId: 'gepa', delta: { candidate_id: `c${i % 50}`, score: (i % 100) / 100 }, raw: {},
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

function Replayed() {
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

let printed = false;

async function replayIntoShell() {
  new FakeIpc(() => 1).install();
  render(<Replayed />);
  await waitFor(() => screen.getByText(`terminal · ${EVENTS}/${EVENTS} · ${EVENTS} events`), { timeout: 60_000, interval: 5 });
  if (!printed) {
    printed = true;
    const rows = screen.getByTestId('optimizer-run-timeline').querySelectorAll('.windowed-row').length;
    console.log(`optimizer replay: ${EVENTS} events, ${rows} timeline rows in the document`);
  }
  cleanup();
}

describe('a 10,000-event optimizer run', () => {
  bench('replayed into its shell: mount to the first render with every event', replayIntoShell, { iterations: 10, warmupIterations: 1 });
});
