import { describe, expect, it } from 'vitest';

import type { OptimizerEventEnvelope, OptimizerRunRecord } from '../bridge/optimizerRecords';
import type { VisualReadyRequest } from '../generated/commands';
import type { PageDiagnostic } from '../page/pageDiagnostics';
import { comparisonRun, readHistory, RunReplay, triggersCatchUp, type Clock, type RunReplayState } from './runReplay';

const RUN = 'gepa_banking77_b';

function run(id: string, over: Partial<OptimizerRunRecord> = {}): OptimizerRunRecord {
  return {
    schemaVersion: 'optimizer_run.v1', id, algorithmId: 'gepa', status: 'running', source: 'local', createdAt: '2026-01-01T00:00:00+00:00',
    cursorSeq: 0, capabilities: {}, executionBindings: [], inputRefs: [], outputRefs: [], visualRefs: [], summary: {},
    usage: { promptTokens: 0, completionTokens: 0, rollouts: 0, wallTimeMs: 0, extra: {} }, ...over,
  };
}

const event = (seq: number, runId = RUN): OptimizerEventEnvelope => ({
  schemaVersion: 'optimizer_event.v1', type: 'candidate.evaluated', sequenceNumber: seq, occurredAt: 't', optimizerRunId: runId, algorithmId: 'gepa', delta: {}, raw: {},
});
const seqs = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

/** The application as the replay sees it: runs with their stored event sequences. */
class FakeStore {
  runs = new Map<string, OptimizerRunRecord>();
  events = new Map<string, number[]>();
  asked: Array<[string, number]> = [];
  ready: VisualReadyRequest[] = [];
  reports: PageDiagnostic[] = [];
  refreshed: string[] = [];
  /** While set, `get` waits for it: a catch-up held open. */
  hold: Promise<void> | null = null;
  inFlight = 0;
  maxInFlight = 0;
  gets = 0;

  put(id: string, sequences: number[], over: Partial<OptimizerRunRecord> = {}) {
    this.runs.set(id, run(id, { cursorSeq: sequences.length ? Math.max(...sequences) : 0, ...over }));
    this.events.set(id, sequences);
  }

  port = {
    get: async (id: string) => {
      this.gets += 1;
      this.inFlight += 1;
      this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
      try {
        if (this.hold) await this.hold;
        return this.runs.get(id)!;
      } finally {
        this.inFlight -= 1;
      }
    },
    eventsAfter: async (id: string, after: number, limit: number) => {
      this.asked.push([id, after]);
      return (this.events.get(id) ?? []).filter((s) => s > after).slice(0, limit).map((s) => event(s, id));
    },
    refresh: async (id: string) => {
      this.refreshed.push(id);
      return this.runs.get(id)!;
    },
    list: async () => [...this.runs.values()],
    recordReady: async (request: VisualReadyRequest) => {
      this.ready.push(request);
    },
    report: (d: PageDiagnostic) => {
      this.reports.push(d);
    },
  };
}

/** A clock whose ticks the test gives; `running` tells whether the loop is still armed. */
class ManualClock implements Clock {
  tick: (() => void) | null = null;
  every(_ms: number, tick: () => void) {
    this.tick = tick;
    return () => {
      this.tick = null;
    };
  }
}

function replay(store: FakeStore, visual: Partial<{ templateId: string | null; metadata: unknown }> = {}) {
  const states: RunReplayState[] = [];
  const clock = new ManualClock();
  const r = new RunReplay({ visualId: 'vis_1', runId: RUN, templateId: 'optimizer.gepa.live.v1', metadata: {}, ...visual } as never, store.port, (s) => states.push(s), clock);
  return { r, states, clock };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('optimizer run replay', () => {
  it.each([
    ['pages of 500 until a short page', seqs(1, 1200), 0, { cursor: 1200, gap: false }, [0, 500, 1000]],
    ['a full last page ends on the empty one', seqs(1, 500), 0, { cursor: 500, gap: false }, [0, 500]],
    ['a hole stops the reading', [1, 2, 4, 5], 0, { cursor: 2, gap: true }, [0]],
    ['a first event past the cursor is a hole', [7, 8], 5, { cursor: 5, gap: true }, [5]],
  ])('reads the history: %s', async (_name, stored, from, expected, asked) => {
    const store = new FakeStore();
    store.put(RUN, stored);
    const history = await readHistory(store.port, RUN, from);
    expect({ cursor: history.cursor, gap: history.gap }).toEqual(expected);
    expect(history.events.map((e) => e.sequenceNumber)).toEqual(stored.filter((s) => s > from && s <= expected.cursor));
    expect(store.asked.map(([, after]) => after)).toEqual(asked);
  });

  it('receipts the first complete replay once, with the digest only when it is text', async () => {
    for (const [metadata, templateId, digest, template] of [
      [{ templateDigest: 'sha256:t' }, 'optimizer.gepa.live.v1', 'sha256:t', 'optimizer.gepa.live.v1'],
      [{ templateDigest: 7 }, null, null, 'optimizer.run.v1'],
    ] as const) {
      const store = new FakeStore();
      store.put(RUN, seqs(1, 3));
      const { r } = replay(store, { metadata, templateId });
      await r.start();
      store.put(RUN, seqs(1, 5));
      await r.catchUp();
      expect(r.state).toMatchObject({ state: 'subscribed', cursor: 5, head: 5 });
      expect(r.state.events.map((e) => e.sequenceNumber)).toEqual(seqs(1, 5));
      expect(store.ready).toEqual([{ visualId: 'vis_1', optimizerRunId: RUN, templateId: template, replayedThrough: 3, subscribedFrom: 4, templateDigest: digest }]);
    }
  });

  it('reads once more from 0 when a catch-up meets a hole, and fails when the history is still short', async () => {
    const store = new FakeStore();
    store.put(RUN, seqs(1, 3));
    const { r } = replay(store);
    await r.start();
    store.put(RUN, [1, 2, 3, 5]);
    await r.catchUp();
    expect(store.asked.map(([, after]) => after)).toEqual([0, 3, 0]);
    expect(r.state).toMatchObject({ state: 'failed', error: 'Optimizer event history is incomplete at 3/5' });
    expect(store.reports.map((d) => [d.severity, d.event, d.code, d.message])).toEqual([
      ['warn', 'stream.replay.gap', 'stream_replay_gap', 'Optimizer event history is incomplete at 3/5'],
      ['error', 'stream.interrupted', 'stream_interrupted', 'Optimizer event history is incomplete at 3/5'],
    ]);
    // The next event starts a new catch-up, which succeeds once the hole is filled.
    store.put(RUN, seqs(1, 5));
    await r.onEvent({ kind: 'optimizer.run.updated', payload: { optimizerRunId: RUN } });
    expect(r.state).toMatchObject({ state: 'subscribed', cursor: 5, error: null });
  });

  it.each([
    ['a head below what the page holds', seqs(1, 2), 2, { state: 'subscribed', cursor: 2, error: null }],
    ['fewer events than the head', seqs(1, 3), 5, { state: 'failed', cursor: 3, error: 'Optimizer event history is incomplete at 3/5' }],
  ])('replays from 0 on %s', async (_name, stored, head, expected) => {
    const store = new FakeStore();
    store.put(RUN, seqs(1, 3));
    const { r } = replay(store);
    await r.start();
    // The stored history was rewritten, or the run reports a head its events do not reach.
    store.put(RUN, stored, { cursorSeq: head });
    await r.catchUp();
    expect(store.asked.map(([, after]) => after)).toEqual([0, 3, 0]);
    expect(r.state).toMatchObject(expected);
    expect(r.state.events.map((e) => e.sequenceNumber)).toEqual(expected.state === 'failed' ? seqs(1, 3) : stored);
  });

  it('runs catch-ups one at a time and serves events that arrive meanwhile with one more', async () => {
    const store = new FakeStore();
    store.put(RUN, seqs(1, 2));
    const { r } = replay(store);
    let release!: () => void;
    store.hold = new Promise((resolve) => (release = resolve));
    const first = r.start();
    await flush();
    for (let i = 0; i < 3; i++) r.onEvent({ kind: 'optimizer.run.updated', payload: { optimizerRunId: RUN } });
    expect(r.onEvent({ kind: 'optimizer.run.updated', payload: { optimizerRunId: 'other' } })).toBeNull();
    store.hold = null;
    release();
    await first;
    expect(store.maxInFlight).toBe(1);
    expect(store.gets).toBe(2);
  });

  it.each(['completed', 'failed', 'cancelled', 'interrupted', 'succeeded'])('stops refreshing once the run is %s', async (status) => {
    const store = new FakeStore();
    store.put(RUN, seqs(1, 2));
    const { r, clock } = replay(store);
    await r.start();
    clock.tick!();
    await flush();
    expect(store.refreshed).toEqual([RUN]);
    expect(clock.tick).not.toBeNull();
    store.put(RUN, seqs(1, 3), { status });
    clock.tick!();
    await flush();
    await flush();
    expect(clock.tick).toBeNull();
    expect(r.state).toMatchObject({ state: 'terminal', cursor: 3 });
  });

  it('does not refresh a run that is already over', async () => {
    const store = new FakeStore();
    store.put(RUN, seqs(1, 2), { status: 'completed' });
    const { r, clock } = replay(store);
    await r.start();
    expect(clock.tick).toBeNull();
    expect(r.state.state).toBe('terminal');
  });

  it.each([
    ['optimizer.run.updated', { optimizerRunId: RUN }, true],
    ['optimizer.run.pause', { optimizer_run_id: RUN }, true],
    ['optimizer.run.updated', { optimizerRunId: 'gepa_banking77_a' }, false],
    ['optimizer.visual.opened', {}, true],
    ['visual.show', { optimizerRunId: RUN }, false],
  ])('an event %s with %j catches up: %s', (kind, payload, expected) => {
    expect(triggersCatchUp({ kind, payload }, RUN)).toBe(expected);
  });

  it('loads the newest other GEPA run of the same family for comparison, all its events', async () => {
    const store = new FakeStore();
    store.put(RUN, seqs(1, 2), { createdAt: '2026-01-03' });
    store.put('gepa_banking77_a', seqs(1, 700), { createdAt: '2026-01-02' });
    store.put('gepa_banking77_old', seqs(1, 1), { createdAt: '2026-01-01' });
    store.put('gepa_craftax_c', seqs(1, 1), { createdAt: '2026-01-04' });
    store.put('gepa_banking77_x', seqs(1, 1), { createdAt: '2026-01-05', algorithmId: 'eval' });
    expect(comparisonRun(store.runs.get(RUN)!, [...store.runs.values()])?.id).toBe('gepa_banking77_a');
    const { r, states } = replay(store);
    await r.start();
    await flush();
    await flush();
    const shown = states.at(-1)!.comparison;
    expect(shown?.run.id).toBe('gepa_banking77_a');
    expect(shown?.events.length).toBe(700);
    expect(store.asked.filter(([id]) => id === 'gepa_banking77_a').map(([, after]) => after)).toEqual([0, 500]);
  });
});
