import { describe, expect, it, vi } from 'vitest';

import {
  mergeEvents,
  originOf,
  readJournalTail,
  unwrapRuntimeEvent,
  type AppEvent,
  type RuntimeEvent,
} from './events';

const event: AppEvent = {
  schemaVersion: 'orvex.desktop-app-event.v1',
  sequence: 7,
  eventId: 'evt-7',
  source: 'system',
  kind: 'runtime.ready',
  payload: { schemaVersion: 19 },
  createdAt: '2026-01-02T03:04:05.000+00:00',
};

const numbered = (sequence: number, kind = 'x'): AppEvent => ({ ...event, sequence, eventId: `evt-${sequence}`, kind });
const entry = (sequence: number, origin: RuntimeEvent['origin'] = 'desktop'): RuntimeEvent => ({
  origin,
  event: numbered(sequence),
});
const sequences = (list: RuntimeEvent[]) => list.map((e) => e.event.sequence);

describe('runtime events', () => {
  it('unwrap the origin wrapper and accept bare events alike', () => {
    expect(unwrapRuntimeEvent({ origin: 'desktop', payload: event })).toEqual({ origin: 'desktop', event });
    expect(unwrapRuntimeEvent(event)).toEqual({ origin: null, event });
    // A wrapper whose payload is not an event is itself taken as the event.
    const odd = { origin: 'provider', payload: { kind: 'x' } };
    expect(unwrapRuntimeEvent(odd)).toEqual({ origin: null, event: odd });
    expect(unwrapRuntimeEvent('text')).toBeNull();
    expect(unwrapRuntimeEvent(null)).toBeNull();
    expect(unwrapRuntimeEvent([event])).toBeNull();
  });

  it('tag journal events with the origin the application gives them', () => {
    const cases: Array<[AppEvent['source'], string, string]> = [
      ['system', 'turn/completed', 'desktop'],
      ['codex', 'turn/completed', 'provider'],
      ['codex', 'session.created', 'desktop'],
      ['codex', 'approval.requested', 'desktop'],
      ['codex', 'run.started', 'desktop'],
      ['codex', 'message.created', 'desktop'],
      ['codex', 'session/unhealthy', 'desktop'],
      ['codex', 'app-server/stderr', 'desktop'],
      ['codex', 'Session.created', 'provider'],
    ];
    for (const [source, kind, origin] of cases) expect([source, kind, originOf({ source, kind })]).toEqual([source, kind, origin]);
  });

  it('merge into one list, newest first, each sequence once, up to the limit', () => {
    let list: RuntimeEvent[] = [];
    for (const sequence of [3, 1, 5, 2, 4]) list = mergeEvents(list, [entry(sequence)], 3);
    expect(sequences(list)).toEqual([5, 4, 3]);

    // The same events arriving live and from the journal are shown once; a tagged copy wins.
    list = mergeEvents([entry(2, null), entry(1)], [entry(2, 'provider'), entry(1)]);
    expect(list.map((e) => [e.event.sequence, e.origin])).toEqual([
      [2, 'provider'],
      [1, 'desktop'],
    ]);
    // Opaque integers may arrive as text; an event without a sequence stays on top.
    const loose: RuntimeEvent = { origin: null, event: { ...event, sequence: null } };
    list = mergeEvents([entry(1)], [{ origin: null, event: numbered('2' as unknown as number) }, loose]);
    expect(sequences(list)).toEqual([null, '2', 1]);
  });

  it('read the newest journal events, starting below the head when it is known', async () => {
    const journal = Array.from({ length: 12 }, (_, i) => numbered(i + 1));
    const eventsAfter = vi.fn(async (after: number, limit: number) =>
      journal.filter((e) => (e.sequence as number) > after).slice(0, limit),
    );

    expect((await readJournalTail(eventsAfter, 12, 5, 4)).map((e) => e.sequence)).toEqual([8, 9, 10, 11, 12]);
    expect(eventsAfter.mock.calls).toEqual([
      [7, 4],
      [11, 4],
    ]);

    // Without a head (or with a stale one) it pages forward and keeps the newest.
    eventsAfter.mockClear();
    expect((await readJournalTail(eventsAfter, null, 5, 4)).map((e) => e.sequence)).toEqual([8, 9, 10, 11, 12]);
    expect(eventsAfter.mock.calls.map(([after]) => after)).toEqual([0, 4, 8, 12]);
    expect((await readJournalTail(eventsAfter, 3, 5, 4)).map((e) => e.sequence)).toEqual([8, 9, 10, 11, 12]);
    expect(await readJournalTail(async () => [], 0)).toEqual([]);
  });

  it('stop reading when the journal makes no progress', async () => {
    // A reader that keeps answering the same full page is read once more, then left; its
    // repeated events are not kept twice.
    const stuck = vi.fn(async () => [numbered(1), numbered(2)]);
    expect((await readJournalTail(stuck, null, 5, 2)).map((e) => e.sequence)).toEqual([1, 2]);
    expect(stuck).toHaveBeenCalledTimes(2);
  });
});
