import { describe, expect, it } from 'vitest';

import type { ResolvedTraceProjection } from '../../generated/commands';
import { readBindings, unresolvedSlots, type Slot } from './bindings';
import { ObservationReporter, observation, shownBindingsDigest, type ObservedState } from './observation';
import { checkedProjection, ProjectionCache, projectionDigests, PROJECTION_SCHEMA } from './projection';

const answer = (over: Partial<ResolvedTraceProjection> = {}): ResolvedTraceProjection => ({
  traceDigest: 'sha256:aa',
  projectionKind: 'rollout-inspector',
  projectionSchema: PROJECTION_SCHEMA,
  payloadDigest: 'p',
  relativePath: 'x.json',
  payload: { schema_version: PROJECTION_SCHEMA, items: [] },
  ...over,
});

describe('visual bindings in the host', () => {
  it('reads the envelope, upgrades the older shapes and refuses the rest', () => {
    const slot = { slot: 'projection', kind: 'trace_v5', source: 'sha256:aa' };
    expect(readBindings({ schemaVersion: 'orvex.visual-bindings.v1', slots: [slot] })).toEqual({ state: 'canonical', slots: [slot] });
    expect(readBindings({})).toEqual({ state: 'canonical', slots: [] });
    expect(readBindings({ projection: { kind: 'trace_v5', source: 'sha256:aa' } })).toEqual({ state: 'upgraded', shape: 'upgraded_slot_map', slots: [slot] });
    expect(readBindings({ b: 2, a: 1 })).toEqual({
      state: 'upgraded',
      shape: 'upgraded_prop_bag',
      slots: [{ slot: 'a', kind: 'inline', data: 1 }, { slot: 'b', kind: 'inline', data: 2 }],
    });
    for (const bad of [[], 'x', { schemaVersion: 'v0', slots: [] }, { schemaVersion: 'orvex.visual-bindings.v1' }, { schemaVersion: 'orvex.visual-bindings.v1', slots: [{ kind: 'inline' }] }]) {
      expect(readBindings(bad as never).state).toBe('invalid');
    }
  });

  it('names the required template slots that nothing feeds', () => {
    const template = { slots: [{ slot: 'projection', required: true }, { slot: 'notes', required: false }, { slot: 'stream', required: true }] };
    expect(unresolvedSlots(template, [{ slot: 'projection', kind: 'trace_v5', source: 'd' }])).toEqual(['stream']);
    expect(unresolvedSlots(null, [])).toEqual([]);
  });
});

describe('trace projections', () => {
  it('takes each digest once and refuses a slot of another schema', () => {
    const slots: Slot[] = [
      { slot: 'projection', kind: 'trace_v5', source: 'sha256:aa', schema: PROJECTION_SCHEMA },
      { slot: 'compare', kind: 'trace_v5', source: 'sha256:aa' },
      { slot: 'stream', kind: 'live_sse', source: 's' },
    ];
    expect(projectionDigests(slots)).toEqual(['sha256:aa']);
    expect(() => projectionDigests([{ slot: 'p', kind: 'trace_v5', source: 'd', schema: 'orvex.trace-projection.other.v1' }])).toThrow(
      'Unsupported trace projection schema: orvex.trace-projection.other.v1',
    );
  });

  it.each([
    [{ traceDigest: 'sha256:bb' }, 'Rirur resolver returned digest sha256:bb for sha256:aa'],
    [{ projectionKind: 'catalog' }, 'Unsupported trace projection kind: catalog'],
    [{ projectionSchema: 'orvex.trace-projection.catalog.v1' }, 'Unsupported trace projection schema: orvex.trace-projection.catalog.v1'],
  ])('refuses an answer with %j', (over, message) => {
    expect(() => checkedProjection(answer(over), 'sha256:aa')).toThrow(message);
  });

  it('resolves a digest once, and again after a failure', async () => {
    let calls = 0;
    const cache = new ProjectionCache(async () => {
      calls += 1;
      if (calls === 1) throw new Error('archive not found');
      return answer();
    });
    await expect(cache.get('sha256:aa')).rejects.toThrow('archive not found');
    await expect(cache.get('sha256:aa')).resolves.toEqual(answer().payload);
    await cache.get('sha256:aa');
    expect(calls).toBe(2);
  });
});

describe('rendered observations', () => {
  const state = (over: Partial<ObservedState> = {}): ObservedState => ({ transportState: null, rolloutCount: 1, renderedFrameCount: 1, semanticEventCount: 3, terminal: false, error: null, ...over });

  it('sends the newest state once per frame and nothing when it did not change', () => {
    const frames: Array<() => void> = [];
    const sent: ObservedState[] = [];
    const reporter = new ObservationReporter((s) => sent.push(s), (run) => frames.push(run));
    reporter.update(state({ renderedFrameCount: 1 }));
    reporter.update(state({ renderedFrameCount: 2 }));
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(sent).toEqual([state({ renderedFrameCount: 2 })]);
    reporter.update(state({ renderedFrameCount: 2 }));
    frames.shift()!();
    expect(sent).toHaveLength(1);
    reporter.update(state({ terminal: true }));
    reporter.stop();
    frames.shift()!();
    expect(sent).toHaveLength(1);
  });

  it('writes the report with the shown revision and an unknown transport when none was told', () => {
    const report = observation('vis_1', 3, 'sha256:bd', state(), new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)));
    expect(report).toEqual({
      schemaVersion: 'orvex.rendered-visual-observation.v1',
      visualId: 'vis_1',
      renderedRevision: 3,
      bindingsDigest: 'sha256:bd',
      transportState: 'unknown',
      rolloutCount: 1,
      renderedFrameCount: 1,
      semanticEventCount: 3,
      terminal: false,
      error: null,
      observedAt: '2026-01-02T03:04:05.006+00:00',
    });
    expect(shownBindingsDigest([{ revision: 2, bindingsDigest: 'old' }, { revision: 3, bindingsDigest: 'sha256:bd' }], 3)).toBe('sha256:bd');
    expect(shownBindingsDigest([{ revision: 2, bindingsDigest: 'old' }], 3)).toBeNull();
  });
});
