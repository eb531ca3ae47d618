import { describe, expect, it } from 'vitest';

import { entriesOf, madeHere, withListed } from './conversationList';

describe('the conversation list', () => {
  it('drops closed sessions and records without an id, and names the rest', () => {
    const entries = entriesOf(
      [
        { sessionId: 'a', title: 'Fix the build', status: 'running' },
        { id: 'b', status: 'closed' },
        { session_id: 'c' },
        { status: 'idle' },
        'stray',
      ],
      'codex',
    );
    expect(entries.map((e) => [e.id, e.title, e.status])).toEqual([
      ['a', 'Fix the build', 'running'],
      ['c', 'Conversation', ''],
    ]);
    expect(entriesOf([{ id: 'v', target: { kind: 'vantel', mode: 'async' } }], 'vantel')[0].title).toBe('Vantel session');
    expect(entriesOf(null, 'codex')).toEqual([]);
  });

  it('keeps conversations made here until the agent lists them', () => {
    const local = [madeHere('new', 'Draft'), madeHere('sent', 'Sent one')];
    const listed = entriesOf([{ sessionId: 'sent', title: 'Named by the agent' }, { sessionId: 'old', title: 'Old' }], 'codex');
    expect(withListed(local, listed).map((e) => `${e.id}:${e.title}`)).toEqual(['new:Draft', 'sent:Named by the agent', 'old:Old']);
    // A listed conversation that the next listing leaves out (closed meanwhile) goes.
    expect(withListed(listed, []).map((e) => e.id)).toEqual([]);
  });
});
