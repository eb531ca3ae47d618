import { describe, expect, it, vi } from 'vitest';

import type { AppEvent } from '../generated/commands';
import { appendLive, loadOlder, loadTail, TranscriptCache, type TranscriptReader } from './transcript';

const at = (sessionSequence: number): AppEvent =>
  ({ schemaVersion: 'v1', sequence: sessionSequence + 100, sessionSequence, eventId: `e${sessionSequence}`, source: 'codex', kind: 'k', payload: {}, createdAt: 't' }) as AppEvent;

/** A journal of `count` events numbered 1..count, read the way the reader commands read it. */
function journal(count: number): TranscriptReader & { calls: unknown[] } {
  const all = Array.from({ length: count }, (_, i) => at(i + 1));
  const calls: unknown[] = [];
  return {
    calls,
    tail: async (sessionId, limit) => (calls.push(['tail', sessionId, limit]), all.slice(Math.max(0, all.length - limit))),
    before: async (sessionId, before, limit) => {
      calls.push(['before', sessionId, before, limit]);
      const older = all.filter((e) => (e.sessionSequence as number) < before);
      return older.slice(Math.max(0, older.length - limit));
    },
  };
}

describe('transcript paging', () => {
  it.each([
    [250, false, 250, 1],
    [251, true, 250, 2],
    [10, false, 10, 1],
  ])('a tail of %i events: older %s, %i shown', async (count, hasOlder, shown, first) => {
    const reader = journal(count);
    const page = await loadTail(reader, 's');
    expect(reader.calls).toEqual([['tail', 's', 251]]);
    expect(page.hasOlder).toBe(hasOlder);
    expect(page.events).toHaveLength(shown);
    expect(page.events[0].sessionSequence).toBe(first);
  });

  it('loads older pages of 1000 before the earliest shown event until the start', async () => {
    const reader = journal(1300);
    let page = await loadTail(reader, 's'); // 1051..1300
    page = await loadOlder(reader, 's', page);
    expect(reader.calls[1]).toEqual(['before', 's', 1051, 1001]);
    expect(page.hasOlder).toBe(true); // 50..1050 answered: 1001 events
    expect(page.events[0].sessionSequence).toBe(51);
    page = await loadOlder(reader, 's', page);
    expect(page.hasOlder).toBe(false);
    expect(page.events.map((e) => e.sessionSequence)).toEqual(Array.from({ length: 1300 }, (_, i) => i + 1));
    // Nothing older: no further call.
    await loadOlder(reader, 's', page);
    expect(reader.calls).toHaveLength(3);
  });

  it('keeps a live event once and in order', () => {
    let page = { events: [at(1), at(3)], hasOlder: false };
    page = appendLive(page, at(3));
    page = appendLive(page, at(2));
    page = appendLive(page, at(4));
    expect(page.events.map((e) => e.sessionSequence)).toEqual([1, 2, 3, 4]);
  });
});

describe('loaded transcripts', () => {
  it('keeps five, dropping the least recently opened idle one', () => {
    const busy = new Set(['a']);
    const cache = new TranscriptCache<number>((id) => busy.has(id));
    for (const id of ['a', 'b', 'c', 'd', 'e']) expect(cache.put(id, 0)).toEqual([]);
    cache.touch('b');
    // a is the oldest but running; c is the oldest idle one.
    expect(cache.put('f', 0)).toEqual(['c']);
    expect(cache.ids()).toEqual(['a', 'd', 'e', 'b', 'f']);
    busy.clear();
    expect(cache.put('g', 0)).toEqual(['a']);
  });

  it('keeps more than five rather than drop a busy conversation', () => {
    const cache = new TranscriptCache<number>(() => true);
    for (const id of ['a', 'b', 'c', 'd', 'e', 'f']) cache.put(id, 0);
    expect(cache.ids()).toHaveLength(6);
    const spy = vi.fn();
    cache.update('a', (v) => (spy(v), v + 1));
    expect(cache.get('a')).toBe(1);
  });
});
