import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import type { OptimizerEventEnvelope, OptimizerRunRecord } from '../../bridge/optimizerRecords';
import type { RunReplayState } from '../../optimizers/runReplay';
import { Shell } from './OptimizerRunShell';

afterEach(cleanup);

const event = (sequenceNumber: number, type: string, fields: Partial<OptimizerEventEnvelope> = {}): OptimizerEventEnvelope =>
  ({ schemaVersion: 'optimizer_event.v1', type, sequenceNumber, occurredAt: `2026-12-17T22:44:5${sequenceNumber}.5625632`, optimizerRunId: 'r', algorithmId: 'gepa', delta: {}, raw: {}, ...fields }) as OptimizerEventEnvelope;

describe('the optimizer run shell', () => {
  it('tells why the run failed and reads in words: statuses, times, events, usage and the frontier by generation', async () => {
    const events = [
      event(1, 'gepa.run.started', { delta: { status: 'running' } }),
      event(2, 'frontier.updated', { delta: { generation: 1, best_train_reward: 0.61 } }),
      event(3, 'candidate.evaluated', { delta: { candidate_id: 'cand-0', generation: 2, score: 0.648 } }),
      event(4, 'frontier.updated', { delta: { generation: 2, best_train_reward: 0.7 } }),
      event(5, 'optimizer.recipe.diagnostic', { level: 'error', delta: { status: 'failed' }, error: { message: 'openai.AuthenticationError: invalid key', stderrTail: '…' } }),
      event(6, 'optimizer.run.failed', { level: 'error', delta: { status: 'failed' }, error: { message: 'the GEPA recipe exited with status 1' } }),
    ];
    const run = {
      schemaVersion: 'optimizer_run.v1', id: 'r', algorithmId: 'gepa', status: 'failed', source: 'local', createdAt: '2026-12-17T22:44:00Z', cursorSeq: 6,
      capabilities: {}, executionBindings: [], inputRefs: [], outputRefs: [], visualRefs: [], summary: {},
      usage: { promptTokens: 0, completionTokens: 0, rollouts: 0, wallTimeMs: 0, extra: {} }, error: { message: 'the GEPA recipe exited with status 1' },
    } as unknown as OptimizerRunRecord;
    const state: RunReplayState = { state: 'terminal', run, events, cursor: 6, head: 6, error: null, comparison: null };
    const visual = { id: 'v', templateId: 'optimizer.gepa.live.v1' } as never;
    render(<Shell visual={visual} title="t" slots={[]} projections={{}} live={{ state: 'terminal', events: 6, missingTransport: [], error: null }} optimizer={state} report={() => undefined} observe={() => undefined} fetchSlices={async () => []} />);

    const failure = screen.getByTestId('optimizer-run-failure');
    expect(within(failure).getByTestId('optimizer-run-failure-reason').textContent).toBe('the GEPA recipe exited with status 1');
    expect(failure.textContent).toContain('openai.AuthenticationError: invalid key');
    expect(screen.getByTestId('optimizer-run-status').textContent).toBe('Failed');
    expect(screen.getByTestId('optimizer-run-usage').textContent).toBe('No usage reported yet');
    const rows = [...screen.getByTestId('optimizer-run-timeline').querySelectorAll('.windowed-row')].map((r) => [...r.children].map((c) => c.textContent));
    // The run's events fall on the day it started: their time of day is enough.
    expect(rows[0]).toEqual(['6', expect.stringMatching(/^\d\d:\d\d:56$/), 'Run failed', 'the GEPA recipe exited with status 1']);
    expect(rows.at(-3)).toEqual(['3', expect.any(String), 'Candidate evaluated', 'Candidate cand-0']);
    expect(screen.getByTestId('optimizer-run').textContent).not.toMatch(/\d{4}-\d\d-\d\dT/);
    // Two generations of the frontier make a line.
    expect(within(screen.getByTestId('optimizer-frontier-chart')).getByRole('img').querySelector('polyline')?.getAttribute('points')?.split(' ')).toHaveLength(2);
  });
});
