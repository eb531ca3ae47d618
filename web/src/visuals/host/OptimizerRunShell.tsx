// The shell of the optimizer run templates (GEPA, evaluation, fine-tuning, DAG and the generic
// run): the run's status, times, replay progress and usage in words, why it failed (its stored
// error and its newest diagnostic), its latest events in a windowed table, and its family's
// state slices as tables, facts and small charts, read again whenever the replayed cursor moves.
// A GEPA run also shows its frontier's best score by generation and the run it is compared with.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { bridgeGroups as bridge } from '../../bridge/groups';
import { errorText } from '../../bridge/errors';
import type { OptimizerEventEnvelope, OptimizerStateSlice } from '../../bridge/optimizerRecords';
import type { JsonValue } from '../../generated/commands';
import { counted, eventWords, firstLine, localDay, runFailure, statusWords, timeOfDay, usageText, words } from '../../optimizers/present';
import { RunFailureNote, RunTimes, SeriesChart, SliceBlock } from '../../optimizers/RunParts';
import type { RunReplayState } from '../../optimizers/runReplay';
import { familySlices, frontierSeries, sliceView, type SliceView } from '../../optimizers/slices';
import { WindowedList } from '../../view/WindowedList';
import type { ShellProps } from './shells';

const FAMILY_TITLES: Record<string, string> = {
  'optimizer.gepa.live.v1': 'GEPA run',
  'optimizer.eval.live.v1': 'Evaluation run',
  'optimizer.sft.live.v1': 'Fine-tuning run',
  'optimizer.dag.live.v1': 'DAG run',
  'optimizer.run.v1': 'Optimizer run',
};

/** The replay's progress in words. */
export const REPLAY_WORDS: Record<RunReplayState['state'], string> = {
  loading: 'Loading the run',
  subscribed: 'Following the run',
  terminal: 'Run ended',
  failed: 'Replay stopped',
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

function object(value: JsonValue | undefined): Record<string, JsonValue> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : null;
}

/** What an event says beyond its type: its error or message, else the item it is about, else its status. */
export function eventDetail(e: OptimizerEventEnvelope): string {
  const error = object(e.error as JsonValue | undefined);
  if (error && typeof error.message === 'string') return firstLine(error.message, 120);
  if (typeof e.error === 'string') return firstLine(e.error, 120);
  const delta = object(e.delta as JsonValue) ?? {};
  if (typeof delta.message === 'string') return firstLine(delta.message, 120);
  const item = object(e.item as JsonValue | undefined);
  if (item && (typeof item.id === 'string' || typeof item.id === 'number')) {
    const kind = typeof item.kind === 'string' ? `${words(item.kind)} ` : '';
    return `${kind}${item.id}${typeof item.status === 'string' ? ` · ${words(item.status).toLowerCase()}` : ''}`;
  }
  for (const key of ['candidate_id', 'candidateId']) if (typeof delta[key] === 'string') return `Candidate ${delta[key] as string}`;
  if (typeof delta.status === 'string') return statusWords(delta.status);
  return '';
}

/** An event's local day, worked out once per event. */
const dayCache = new WeakMap<OptimizerEventEnvelope, string>();
function dayOf(e: OptimizerEventEnvelope): string {
  let found = dayCache.get(e);
  if (found === undefined) {
    found = localDay(e.occurredAt);
    dayCache.set(e, found);
  }
  return found;
}

/**
 * The cells of an event's row, made once per event however often the list is scrolled; its time
 * is the time of day when it falls on the day `day` the run started.
 */
const rowCache = new WeakMap<OptimizerEventEnvelope, string[]>();
function eventCells(e: OptimizerEventEnvelope, day: string): string[] {
  let cells = rowCache.get(e);
  if (!cells) {
    cells = [String(e.sequenceNumber), timeOfDay(e.occurredAt, day), eventWords(e.type), eventDetail(e)];
    rowCache.set(e, cells);
  }
  return cells;
}

/** An event's four cells, laid out by the list's row itself (few elements per row: a scroll step stays cheap). */
function EventRow({ event, day }: { event: OptimizerEventEnvelope; day: string }) {
  const [sequence, time, what, detail] = eventCells(event, day);
  const failed = event.level === 'error' ? ' failed' : '';
  return (
    <>
      <span className="ev-seq">{sequence}</span>
      <span className="ev-time">{time}</span>
      <span className={`ev-what${failed}`}>{what}</span>
      <span className={`ev-detail${failed}`}>{detail}</span>
    </>
  );
}

/** The rows of the events list, one function per run day, so rows still in view are kept. */
const eventRenderers = new Map<string, (event: OptimizerEventEnvelope) => ReactNode>();
function renderEventsOf(day: string) {
  let render = eventRenderers.get(day);
  if (!render) {
    render = (event: OptimizerEventEnvelope) => <EventRow event={event} day={day} />;
    eventRenderers.set(day, render);
  }
  return render;
}

export function Shell({ visual, optimizer, observe, fetchSlices = bridgeFetch }: ShellProps & { fetchSlices?: Fetch }) {
  const state = optimizer ?? null;
  const { slices, error } = useSlices(state, fetchSlices);
  const events = state?.events;
  const newestFirst = useMemo(() => (events ? [...events].reverse() : []), [events]);
  const run = state?.run ?? null;
  const failure = useMemo(() => (run ? runFailure(run, events ?? []) : null), [run, events]);
  const frontier = useMemo(() => (run?.algorithmId === 'gepa' && events ? frontierSeries(events) : null), [run?.algorithmId, events]);
  // Rows show the time of day unless the run's events fall on other days than its start.
  const day = run ? run.startedAt || run.createdAt : '';
  const spansDays = useMemo(() => {
    const start = localDay(day);
    return !!events?.some((e) => e.occurredAt && dayOf(e) !== start);
  }, [events, day]);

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
  return (
    <div className="optimizer-run" data-testid="optimizer-run">
      <h3>
        {FAMILY_TITLES[visual.templateId] ?? 'Optimizer run'} · {run.objective ?? run.id}
      </h3>
      <dl className="facts">
        <dt>Status</dt>
        <dd data-testid="optimizer-run-status" data-status={run.status}>
          {statusWords(run.status)}
        </dd>
        <RunTimes run={run} />
        <dt>Replay</dt>
        <dd data-testid="optimizer-run-cursor" data-state={state.state}>
          {REPLAY_WORDS[state.state]} · {state.cursor.toLocaleString('en-US')} of {counted(state.head, 'event')}
        </dd>
        <dt>Usage</dt>
        <dd data-testid="optimizer-run-usage">{usageText(run.usage) ?? 'No usage reported yet'}</dd>
      </dl>
      {failure && <RunFailureNote failure={failure} status={run.status} testId="optimizer-run-failure" />}
      {state.error && (
        <p className="failure" role="alert" data-testid="optimizer-run-error">
          {state.error}
        </p>
      )}
      {state.comparison && (
        <p className="muted" data-testid="optimizer-run-comparison">
          Compared with {state.comparison.run.id}: {statusWords(state.comparison.run.status).toLowerCase()} · {counted(state.comparison.events.length, 'event')}
        </p>
      )}
      {frontier && (
        <div className="optimizer-slice" data-testid="optimizer-frontier-chart">
          <h4>Best score by generation</h4>
          <SeriesChart series={frontier} title="Best score by generation" />
        </div>
      )}
      <h4>Latest events</h4>
      <div className={`event-table${spansDays ? ' days' : ''}`} data-testid="optimizer-run-events">
        <div className="event-head">
          <span className="ev-seq">#</span>
          <span className="ev-time">Time</span>
          <span className="ev-what">Event</span>
          <span className="ev-detail">Details</span>
        </div>
        <WindowedList testId="optimizer-run-timeline" items={newestFirst} height={Math.min(280, 28 * Math.max(3, newestFirst.length) + 2)} render={renderEventsOf(day)} />
      </div>
      {error && <p className="error">{error}</p>}
      {slices.map((view) => (
        <SliceBlock key={view.sliceId} view={view} />
      ))}
    </div>
  );
}
