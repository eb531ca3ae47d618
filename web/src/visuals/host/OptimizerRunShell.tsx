// The shell of the optimizer run templates (GEPA, evaluation, fine-tuning, DAG and the generic
// run): the run's status, replay cursor and usage, its latest events in a windowed list, and
// its family's state slices, read again whenever the replayed cursor moves. A GEPA run also
// shows the run it is compared with.
import { useEffect, useMemo, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../../bridge/groups';
import { errorText } from '../../bridge/errors';
import type { OptimizerEventEnvelope, OptimizerStateSlice } from '../../bridge/optimizerRecords';
import { formatUsd } from '../../optimizers/optimizersModel';
import type { RunReplayState } from '../../optimizers/runReplay';
import { curvePath, familySlices, sliceView, type SliceView } from '../../optimizers/slices';
import { formatNumber } from '../../view/common';
import type { JsonValue } from '../../generated/commands';

/** A counter of the usage summary as a number (counters are unsigned 64-bit values). */
function countOf(value: JsonValue | undefined): number | undefined {
  return typeof value === 'number' ? value : undefined;
}
import { WindowedList } from '../../view/WindowedList';
import type { ShellProps } from './shells';

const FAMILY_TITLES: Record<string, string> = {
  'optimizer.gepa.live.v1': 'GEPA run',
  'optimizer.eval.live.v1': 'Evaluation run',
  'optimizer.sft.live.v1': 'Fine-tuning run',
  'optimizer.dag.live.v1': 'DAG run',
  'optimizer.run.v1': 'Optimizer run',
};

type Fetch = (runId: string, slices: string[]) => Promise<OptimizerStateSlice[]>;
const bridgeFetch: Fetch = (runId, slices) => bridge.optimizers.getStateBatch(runId, slices, null);

/** The family's slices of the run, read again when the cursor moves; one read at a time. */
function useSlices(state: RunReplayState | null, fetch: Fetch): { slices: SliceView[]; error: string | null } {
  const [shown, setShown] = useState<{ slices: SliceView[]; error: string | null }>({ slices: [], error: null });
  const runId = state?.run?.id ?? null;
  const wanted = state?.run ? familySlices(state.run.algorithmId) : [];
  const key = wanted.join(',');
  const cursor = state?.cursor ?? -1;
  const reading = useRef(false);
  const again = useRef(false);
  const latest = useRef({ runId, key });
  latest.current = { runId, key };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (!runId || !key) return;
    if (reading.current) {
      again.current = true;
      return;
    }
    reading.current = true;
    void (async () => {
      do {
        again.current = false;
        const asked = latest.current;
        try {
          const read = await fetch(asked.runId!, asked.key.split(','));
          if (mounted.current && latest.current.runId === asked.runId) setShown({ slices: read.map(sliceView), error: null });
        } catch (error) {
          if (mounted.current) setShown((s) => ({ ...s, error: errorText(error) }));
        }
      } while (again.current && mounted.current);
      reading.current = false;
    })();
  }, [runId, key, cursor, fetch]);
  return shown;
}

function eventRow(e: OptimizerEventEnvelope): string {
  return `#${e.sequenceNumber} · ${e.type}${e.level ? ` · ${e.level}` : ''} · ${e.occurredAt}`;
}

function SliceBlock({ view }: { view: SliceView }) {
  return (
    <div className="optimizer-slice" data-testid={`slice-${view.sliceId}`}>
      <h4>{view.title}</h4>
      {view.kind === 'curve' ? (
        <>
          <svg width={240} height={48} role="img" aria-label={view.title}>
            <polyline fill="none" stroke="currentColor" points={curvePath(view.points, 240, 48)} />
          </svg>
          <p className="muted">{view.label}</p>
        </>
      ) : view.rows.length ? (
        <WindowedList items={view.rows} height={Math.min(168, 28 * view.rows.length)} render={(row) => <span>{row}</span>} />
      ) : (
        <p className="muted">Nothing yet</p>
      )}
    </div>
  );
}

export function Shell({ visual, optimizer, observe, fetchSlices = bridgeFetch }: ShellProps & { fetchSlices?: Fetch }) {
  const state = optimizer ?? null;
  const { slices, error } = useSlices(state, fetchSlices);
  const events = state?.events;
  const newestFirst = useMemo(() => (events ? [...events].reverse() : []), [events]);
  const run = state?.run ?? null;

  useEffect(() => {
    if (!state) return;
    observe({ transportState: state.state, semanticEventCount: state.events.length, terminal: state.state === 'terminal', error: state.error });
  }, [state, observe]);

  if (!state || !run) {
    return state?.state === 'failed' ? (
      <p className="failure" role="alert" data-testid="optimizer-run-error">
        {state.error}
      </p>
    ) : (
      <p className="muted">Replaying the run…</p>
    );
  }
  const usage = run.usage;
  return (
    <div className="optimizer-run" data-testid="optimizer-run">
      <h3>
        {FAMILY_TITLES[visual.templateId] ?? 'Optimizer run'} · {run.objective ?? run.id}
      </h3>
      <dl className="facts">
        <dt>Status</dt>
        <dd data-testid="optimizer-run-status">{run.status}</dd>
        <dt>Replay</dt>
        <dd data-testid="optimizer-run-cursor">
          {state.state} · {state.cursor}/{state.head} · {state.events.length} events
        </dd>
        <dt>Usage</dt>
        <dd>
          {formatUsd(usage?.costUsd)} · {formatNumber(countOf(usage?.promptTokens))} prompt · {formatNumber(countOf(usage?.completionTokens))} completion tokens · {formatNumber(countOf(usage?.rollouts))} rollouts
        </dd>
      </dl>
      {state.error && (
        <p className="failure" role="alert" data-testid="optimizer-run-error">
          {state.error}
        </p>
      )}
      {state.comparison && (
        <p className="muted" data-testid="optimizer-run-comparison">
          Compared with {state.comparison.run.id}: {state.comparison.run.status} · {state.comparison.events.length} events
        </p>
      )}
      <h4>Latest events</h4>
      <WindowedList testId="optimizer-run-timeline" items={newestFirst} height={280} render={(e) => <span>{eventRow(e)}</span>} />
      {error && <p className="error">{error}</p>}
      {slices.map((view) => (
        <SliceBlock key={view.sliceId} view={view} />
      ))}
    </div>
  );
}
