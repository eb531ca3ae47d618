import { describe, expect, it } from 'vitest';
import { relistsSessions, sessionMode } from './vantelModel';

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
});
