import { describe, expect, it, vi } from 'vitest';

import type { AppEvent } from '../generated/commands';
import { foldEvents, loadingItems } from './conversation';
import { appendLive, loadOlder, loadTail, OLDER_LIMIT, TAIL_LIMIT, TranscriptCache, withOlder, type TranscriptReader } from './transcript';

/** A prompt of the user's: an event that draws an entry of its own. */
const at = (sessionSequence: number): AppEvent =>
  ({ schemaVersion: 'v1', sequence: sessionSequence + 100, sessionSequence, eventId: `e${sessionSequence}`, source: 'codex', kind: 'message.created', payload: { role: 'user', content: `prompt ${sessionSequence}` }, createdAt: 't' }) as AppEvent;

/** A journal of `count` events numbered 1..count, read the way the reader commands read it. */
function journal(count: number): TranscriptReader & { calls: unknown[] } {
  return reading(Array.from({ length: count }, (_, i) => at(i + 1)));
}

/** The reader commands over `all`, numbered by their place from 1. */
function reading(all: AppEvent[]): TranscriptReader & { calls: unknown[] } {
  all.forEach((e, i) => Object.assign(e, { sessionSequence: i + 1, sequence: i + 101, eventId: `e${i + 1}` }));
  const calls: unknown[] = [];
  return {
    calls,
    tail: async (sessionId, limit) => (calls.push(['tail', sessionId, limit]), all.slice(Math.max(0, all.length - limit))),
    before: async (sessionId, before, limit) => {
      calls.push(['before', sessionId, before, limit]);
      // The events below `before` end where the first at or above it begins (the journal ascends).
      let [lo, hi] = [0, all.length];
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if ((all[mid].sessionSequence as number) < before) lo = mid + 1;
        else hi = mid;
      }
      return all.slice(Math.max(0, lo - limit), lo);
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

  it('puts an older page in front of what is loaded without repeating the events both hold', () => {
    const loaded = { events: [at(3), at(4)], hasOlder: true };
    const page = withOlder(loaded, { events: [at(1), at(2), at(3)], hasOlder: false });
    expect(page.events.map((e) => e.sessionSequence)).toEqual([1, 2, 3, 4]);
    expect(page.hasOlder).toBe(false);
  });

  it('keeps a live event once and in order', () => {
    let page = { events: [at(1), at(3)], hasOlder: false };
    page = appendLive(page, at(3));
    page = appendLive(page, at(2));
    page = appendLive(page, at(4));
    expect(page.events.map((e) => e.sessionSequence)).toEqual([1, 2, 3, 4]);
  });
});

/** A journal event of `kind`; its place in the journal numbers it. */
const codex = (kind: string, payload: Record<string, unknown> = {}): AppEvent =>
  ({ schemaVersion: 'v1', sequence: 0, sessionSequence: 0, eventId: '', sessionId: 's', source: 'codex', kind, payload, createdAt: 't' }) as AppEvent;
const filler = (n: number) => Array.from({ length: n }, () => codex('app-server/stderr', { line: 'noise' }));
const pieces = (id: string, text: string) => [...text].map((c) => codex('item/agentMessage/delta', { itemId: id, delta: c }));

/**
 * An exchange: the prompt, the turn's start, the answer `id` of `length` characters streamed a
 * character a piece (announced by its item unless `announced` is false), and how it ended.
 */
function exchange(id: string, length: number, end: 'completed' | 'stopped' | 'cut', announced = true): { events: AppEvent[]; text: string } {
  const text = Array.from({ length }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  const events = [codex('message.created', { role: 'user', content: `prompt ${id}`, messageId: `u-${id}` }), codex('turn/started')];
  if (announced) events.push(codex('item/started', { item: { type: 'agentMessage', id, text: '' } }));
  events.push(...pieces(id, text));
  if (end === 'completed') events.push(codex('item/completed', { item: { type: 'agentMessage', id, text } }), codex('turn/completed'));
  if (end === 'stopped') events.push(codex('turn/interrupted'));
  return { events, text };
}

describe('loading a transcript from the first event of each message', () => {
  /** The texts of the agent messages drawn from the loaded events. */
  const answers = (events: AppEvent[]) => foldEvents(events).flatMap((i) => (i.kind === 'agent' ? [i.text] : []));

  it.each<[string, () => { events: AppEvent[]; whole: string[] }, number]>([
    // The tail, one round of the search for where the answer begins (16 probes, the nearest 100
    // events below the tail's earliest), and the page ending at its start: its pieces between unread.
    ['a completed answer, whole in its completed item', () => {
      const a = exchange('m1', 2000, 'completed');
      return { events: a.events, whole: [a.text] };
    }, 18],
    ['a stopped answer that began 500 pieces before the tail', () => {
      const a = exchange('m1', 700, 'stopped');
      return { events: [...filler(2000), ...a.events], whole: [a.text] };
    }, 2],
    ['an answer cut off by a quit, 2,600 pieces long', () => {
      const a = exchange('m1', 2600, 'cut');
      return { events: [...filler(3000), ...a.events], whole: [a.text] };
    }, 4],
    ['a cut answer whose start was not announced, read back to its turn', () => {
      const a = exchange('m1', 700, 'cut', false);
      return { events: [...filler(2000), ...a.events], whole: [a.text] };
    }, 2],
    ['a cut answer at the conversation start, nothing before it', () => {
      const text = 'x'.repeat(400);
      return { events: pieces('m1', text), whole: [text] };
    }, 2],
    ['a stopped answer after a completed one, both in the tail', () => {
      const a = exchange('m1', 100, 'completed');
      const b = exchange('m2', 100, 'stopped');
      return { events: [...filler(2000), ...a.events, ...b.events], whole: [a.text, b.text] };
    }, 1],
  ])('%s', async (_name, make, calls) => {
    const { events, whole } = make();
    const reader = reading(events);
    const page = await loadTail(reader, 's');
    expect(answers(page.events)).toEqual(whole);
    expect(reader.calls).toHaveLength(calls);
    // Opened in the window, where the start of a cut answer is searched for first: the same answers.
    const opened = await loadTail(reading(events), 's', () => undefined);
    expect(answers(opened.events)).toEqual(whole);
  });

  it.each([
    ['numbered 1, 2, 3 ...', (i: number) => i + 1, false],
    ['with numbers skipped', (i: number) => 1 + Math.floor(i * 1.5), false],
    ['numbered 1, 2, 3 ..., its start found first', (i: number) => i + 1, true],
    ['with numbers skipped, its start found first', (i: number) => 1 + Math.floor(i * 1.5), true],
  ])('reads back to the start of an answer 20,000 pieces long several pages at a time, the sequences %s', async (_name, number, showing) => {
    const cut = exchange('m1', 20_000, 'cut');
    const all = [...filler(500), ...cut.events];
    const reader = reading(all);
    all.forEach((e, i) => (e.sessionSequence = number(i)));
    // The calls made together, before any of them is answered.
    const together: number[] = [];
    let asked = false;
    const before = reader.before;
    reader.before = async (...args) => {
      // The pages of the answer; the search for its start reads fewer at a time.
      if (args[2] !== OLDER_LIMIT) return before(...args);
      if (!asked) {
        asked = true;
        together.push(0);
        setTimeout(() => (asked = false), 0);
      }
      together[together.length - 1] += 1;
      await new Promise((resolve) => setTimeout(resolve, 0));
      return before(...args);
    };
    const shown: number[] = [];
    const page = await loadTail(reader, 's', showing ? (events) => shown.push(events.length) : undefined);
    // The newest events, each once and in order, from before the answer's prompt.
    expect(answers(page.events)).toEqual([cut.text]);
    expect(page.events.map((e) => e.sessionSequence)).toEqual(all.slice(-page.events.length).map((e) => e.sessionSequence));
    expect(page.events.length).toBeGreaterThan(cut.events.length);
    expect(page.hasOlder).toBe(page.events.length < all.length);
    if (showing) {
      // Where the answer begins is known: as many pages as reach there, up to 8 at once.
      expect(together[0]).toBe(8);
      const pages = Math.ceil((number(all.length - TAIL_LIMIT + 1) - number(500)) / (OLDER_LIMIT - 1));
      expect(together.reduce((a, b) => a + b)).toBeLessThanOrEqual(pages + 1);
      // Told of what was read at once, and before each further read.
      expect(shown[0]).toBe(TAIL_LIMIT - 1);
      expect(shown.length).toBeGreaterThan(together.length);
    } else {
      expect(together.slice(0, 4)).toEqual([1, 2, 4, 8]);
      expect(together.length).toBeLessThan(7);
    }
  });

  it('shows the prompt of an answer 100,000 pieces long, cut off, before a fifth of it is read, and then the whole', async () => {
    const earlier = exchange('m0', 1000, 'completed');
    const cut = exchange('m1', 100_000, 'cut');
    const all = [...filler(3000), ...earlier.events, ...cut.events];
    const reader = reading(all);
    let read = 0;
    const before = reader.before;
    reader.before = async (...args) => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      const answer = await before(...args);
      read += answer.length;
      return answer;
    };
    let readWhenShown: number | null = null;
    const page = await loadTail(reader, 's', (events, loading) => {
      const items = loadingItems(events, loading);
      if (readWhenShown !== null || !items.some((i) => i.kind === 'user' && i.text === 'prompt m1')) return;
      readWhenShown = read;
      expect(items.at(-1)).toEqual({ kind: 'agent', id: 'm1', text: '', done: false, loading: true });
    });
    expect(readWhenShown).not.toBeNull();
    expect(readWhenShown!).toBeLessThan(20_000);
    // The page read whole: the newest events, each once and in order, the answer from its start.
    expect(page.events.map((e) => e.sessionSequence)).toEqual(all.slice(-page.events.length).map((e) => e.sessionSequence));
    expect(answers(page.events).at(-1)).toBe(cut.text);
    expect(foldEvents(page.events).some((i) => i.kind === 'user' && i.text === 'prompt m1')).toBe(true);
    // The events found before the answer did not begin inside the completed answer before it.
    const firstOfEarlier = page.events.find((e) => JSON.stringify(e.payload).includes('"m0"'));
    expect(firstOfEarlier === undefined || firstOfEarlier.kind === 'item/started').toBe(true);
  });

  it('reads older pages back to the start of a stopped answer that an older page cuts', async () => {
    const first = exchange('m1', 1500, 'stopped');
    const second = exchange('m2', 10, 'completed');
    const reader = reading([...filler(1000), ...first.events, ...filler(TAIL_LIMIT), ...second.events]);
    let page = await loadTail(reader, 's');
    // The tail holds the newest exchange and stderr lines only: nothing is cut.
    expect(reader.calls).toHaveLength(1);
    expect(answers(page.events)).toEqual([second.text]);
    page = await loadOlder(reader, 's', page);
    // The first page of 1000 held 1000 of the stopped answer's 1500 pieces: one more page.
    expect(reader.calls).toHaveLength(3);
    expect(answers(page.events)).toEqual([first.text, second.text]);
    expect(page.hasOlder).toBe(true);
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

describe('reading back what the view draws', () => {
  const answers = (events: AppEvent[]) => foldEvents(events).flatMap((i) => (i.kind === 'agent' ? [i.text] : []));
  const prompts = (events: AppEvent[]) => foldEvents(events).flatMap((i) => (i.kind === 'user' ? [i.text] : []));
  /** The reader commands over `all`, and how many events they answered. */
  const counted = (all: AppEvent[]) => {
    const reader = reading(all);
    let read = 0;
    const { tail, before } = reader;
    reader.tail = async (...args) => {
      const answer = await tail(...args);
      read += answer.length;
      return answer;
    };
    reader.before = async (...args) => {
      const answer = await before(...args);
      read += answer.length;
      return answer;
    };
    return { reader, read: () => read };
  };
  const shown = () => undefined;

  it.each<[string, () => AppEvent[]]>([
    ['a completed answer of 40,000 pieces, the tail inside a second long answer', () => [...exchange('m1', 40_000, 'completed').events, ...exchange('m2', 2_000, 'completed').events]],
    ['a completed answer of 40,000 pieces, the tail holding its end and a short second answer', () => [...exchange('m1', 40_000, 'completed').events, ...exchange('m2', 10, 'completed').events]],
    ['3,000 lines of the agent\'s standard error between the exchanges', () => [...exchange('m1', 10, 'completed').events, ...filler(3_000), ...exchange('m2', 10, 'completed').events]],
  ])('brings the first prompt into the page with the tail and at most one read at the top: %s', async (_name, journal) => {
    const all = journal();
    const { reader, read } = counted(all);
    let page = await loadTail(reader, 's', shown);
    expect(prompts(page.events)).toContain('prompt m2');
    if (!prompts(page.events).includes('prompt m1')) page = await loadOlder(reader, 's', page, shown);
    expect(prompts(page.events)).toEqual(['prompt m1', 'prompt m2']);
    expect(answers(page.events)).toEqual(foldEvents(all).flatMap((i) => (i.kind === 'agent' ? [i.text] : [])));
    // A completed answer is whole in its end: its pieces between are not read.
    expect(read()).toBeLessThan(5_000 + (all.length < 10_000 ? all.length : 0));
  });

  it('opens a conversation of 10 answers of 40,000 pieces, each stopped, reading as much as for one, and reaches each prompt and answer by reading at the top', async () => {
    const stopped = (count: number) => Array.from({ length: count }, (_, k) => exchange(`m${k}`, 40_000, 'stopped'));
    const open = async (count: number) => {
      const exchanges = stopped(count);
      const { reader, read } = counted(exchanges.flatMap((e) => e.events));
      const page = await loadTail(reader, 's', shown);
      return { exchanges, reader, read, page, opened: read() };
    };
    const two = await open(2);
    const ten = await open(10);
    // The newest answer (its 40,004 events) and a few reads about it: a search for its start over
    // 80,000 or 400,000 sequences takes about as many rounds of 16 probes of 4 events.
    expect(ten.opened).toBeLessThan(40_004 + 3 * OLDER_LIMIT);
    expect(Math.abs(ten.opened - two.opened)).toBeLessThanOrEqual(2 * 16 * 4);
    expect(prompts(ten.page.events)).toEqual(['prompt m9']);
    expect(answers(ten.page.events)).toEqual([ten.exchanges[9].text]);
    // Each read at the top brings the answer before, whole, with its prompt.
    let page = ten.page;
    const firstPrompt = (events: AppEvent[]) => (events.find((e) => e.kind === 'message.created')?.payload as { content?: string } | undefined)?.content;
    for (let k = 8; k >= 0; k -= 1) {
      page = await loadOlder(ten.reader, 's', page, shown);
      expect(firstPrompt(page.events)).toBe(`prompt m${k}`);
    }
    expect(page.hasOlder).toBe(false);
    expect(prompts(page.events)).toEqual(ten.exchanges.map((_, k) => `prompt m${k}`));
    expect(answers(page.events)).toEqual(ten.exchanges.map((e) => e.text));
  });
});
