import { describe, expect, it } from 'vitest';
import type { AppEvent } from '../generated/commands';
import { mergeSessionEvents, relistsSessions, sessionMode } from './vantelModel';

describe('hosted session events', () => {
  it.each([
    ['vantel', 'run.started', true],
    ['vantel', 'command.receipt', true],
    ['vantel', 'vantel.projection_updated', true],
    ['vantel', 'message.delta', false],
    ['codex', 'run.started', false],
  ])('source %s kind %s re-lists: %s', (source, kind, expected) => {
    expect(relistsSessions({ source: source as never, kind })).toBe(expected);
  });

  it('opens a session in the view of its target mode', () => {
    expect([{ kind: 'vantel', mode: 'async' }, { kind: 'vantel', mode: 'sync' }, { mode: 'other' }, null].map(sessionMode)).toEqual([
      'async', 'sync', 'sync', 'sync',
    ]);
  });

  it('merges the journal read with events that arrived live, each once, in session order', () => {
    const e = (eventId: string, sessionSequence: number) => ({ eventId, sessionSequence, sequence: sessionSequence }) as unknown as AppEvent;
    const live = [e('c', 3), e('x', 0)];
    const journal = [e('a', 1), e('b', 2), e('c', 3)];
    expect(mergeSessionEvents(journal, live).map((x) => x.eventId)).toEqual(['a', 'b', 'c', 'x']);
    expect(mergeSessionEvents(mergeSessionEvents(journal, live), [e('d', 4)]).map((x) => x.eventId)).toEqual(['a', 'b', 'c', 'd', 'x']);
  });
});
