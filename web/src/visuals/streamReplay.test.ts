import { describe, expect, it } from 'vitest';
import { declaredStreams, readPage, replayPass, subscribeTimeout, type StreamState } from './streamReplay';

const stream = { id: 'rollouts', pollUrl: 'http://127.0.0.1:9/poll' };

// A poll function answering from a list of pages, recording the cursors it was asked from.
function pages(answers: unknown[]) {
  const asked: number[] = [];
  let i = 0;
  const poll = async (_url: string, after: number) => {
    asked.push(after);
    return typeof answers[i] === 'function' ? (answers[i++] as (n: number) => unknown)(asked.length) : answers[i++];
  };
  return { poll, asked };
}

async function pass(answers: unknown[], states = new Map<string, StreamState>()) {
  const { poll, asked } = pages(answers);
  const seen: unknown[] = [];
  const result = await replayPass([stream], states, poll, (_s, events) => seen.push(...events)).catch((e: Error) => e.message);
  return { result, asked, seen, state: states.get(stream.id) };
}

describe('live replay', () => {
  it('finds the declared streams and the slots without a transport', () => {
    expect(
      declaredStreams({
        slots: [
          { slot: 'a', kind: 'live_sse', source: 'rollouts', poll_url: 'http://x/1' },
          { slot: 'b', kind: 'live_sse', poll_url: 'http://x/2' },
          { slot: 'c', kind: 'live_sse', source: 'orphan' },
          { slot: 'd', kind: 'inline', poll_url: 'http://x/3' },
        ],
      }),
    ).toEqual({
      streams: [{ id: 'rollouts', pollUrl: 'http://x/1' }, { id: 'http://x/2', pollUrl: 'http://x/2' }],
      missingTransport: ['orphan'],
    });
  });

  it.each([
    ['a plain list closes the stream', [1, 2], { events: [1, 2], next: 5, more: false, closed: true }],
    ['page.events wins over events', { page: { events: [1] }, events: [2], cursor: { next: 7 } }, { events: [1], next: 7, more: false, closed: false }],
    ['next from the highest sequence', { events: [{ sequence_number: 8 }, { sequence: 9 }] }, { events: [{ sequence_number: 8 }, { sequence: 9 }], next: 9, more: false, closed: false }],
    ['more from the high water mark', { events: [], cursor: { next: 6, high_water: 10 } }, { events: [], next: 6, more: true, closed: false }],
    ['has_more overrides the high water mark', { events: [], cursor: { next: 6, high_water: 10, has_more: false, closed: true } }, { events: [], next: 6, more: false, closed: true }],
  ])('reads a page: %s', (_name, answer, expected) => {
    expect(readPage(answer, 5)).toEqual(expected);
  });

  it('rejects a page with no events', () => {
    expect(() => readPage({ items: [] }, 0)).toThrow('replay page has neither page.events nor events');
  });

  it('polls page after page from the returned cursor and ends the pass when nothing more is ready', async () => {
    const { result, asked, seen, state } = await pass([
      { events: ['a'], cursor: { next: 3, has_more: true } },
      { events: ['b'], cursor: { next: 5, has_more: false } },
    ]);
    expect(result).toBe('live');
    expect(asked).toEqual([0, 3]);
    expect(seen).toEqual(['a', 'b']);
    expect(state).toMatchObject({ cursor: 5, closed: false });
    // The next pass starts from the cursor, and a closed stream makes the visual terminal.
    const states = new Map([[stream.id, state!]]);
    const next = await pass([{ events: ['c'], cursor: { next: 6, closed: true } }], states);
    expect(next.asked).toEqual([5]);
    expect(next.result).toBe('terminal');
    expect(await pass([], states)).toMatchObject({ result: 'terminal', asked: [] });
  });

  it.each([
    ['a regressed cursor', [{ events: [], cursor: { next: 4, has_more: true } }, { events: [], cursor: { next: 2 } }], 'replay cursor regressed from 4 to 2 on rollouts'],
    ['more without progress', [{ events: [], cursor: { next: 0, has_more: true } }], 'replay made no progress after sequence 0 on rollouts'],
  ])('fails on %s', async (_name, answers, message) => {
    expect((await pass(answers)).result).toBe(message);
  });

  it('allows 1000 pages in a pass but not more', async () => {
    const endless = (last: boolean) => Array.from({ length: 1000 }, (_, i) => ({ events: [], cursor: { next: i + 1, has_more: !(last && i === 999) } }));
    expect((await pass(endless(true))).result).toBe('live');
    expect((await pass(endless(false))).result).toBe('replay exceeded 1000 pages on rollouts');
  });

  it('times out only when no stream has answered within 15 s', () => {
    const states = new Map<string, StreamState>();
    expect(subscribeTimeout([stream], states, 14_999)).toBeNull();
    expect(subscribeTimeout([stream], states, 15_000)).toBe('No declared stream answered within 15s (1 declared)');
    states.set(stream.id, { cursor: 0, closed: false, answered: true });
    expect(subscribeTimeout([stream], states, 60_000)).toBeNull();
  });
});
