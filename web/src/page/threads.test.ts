import { describe, expect, it } from 'vitest';

import { threadsOf, threadTurns } from './threads';

describe('agent threads', () => {
  it("lists every thread the events name, the sub-agents' after the conversation's own", () => {
    const events = [
      { payload: { threadId: 'thr-main', turn: { id: 't1' } } },
      { payload: { item: { type: 'collabAgentToolCall', receiverThreadIds: ['thr-sub-1', 'thr-sub-2'] } } },
      { payload: { thread: { id: 'thr-started' }, params: { agent_thread_id: 'thr-sub-2' } } },
      { payload: 'not an object' },
      {},
    ];
    expect(threadsOf(events)).toEqual(['thr-main', 'thr-sub-1', 'thr-sub-2', 'thr-started']);
  });

  it('reads the turns of a thread read answer', () => {
    const answer = {
      thread: {
        id: 'thr-sub-1',
        turns: [
          {
            id: 'turn-a',
            status: 'completed',
            items: [
              { type: 'userMessage', content: [{ type: 'text', text: 'Count the files' }] },
              { type: 'agentMessage', text: 'Working on it' },
              { type: 'agentMessage', text: 'There are 3 files.' },
            ],
          },
          { status: 'inProgress', items: [{ type: 'userMessage', content: [{ type: 'text', text: 'And the folders?' }] }] },
          { id: 'turn-c', status: 'failed' },
        ],
      },
    };
    expect(threadTurns(answer)).toEqual([
      { id: 'turn-a', status: 'completed', items: 3, text: 'There are 3 files.' },
      { id: 'turn-2', status: 'inProgress', items: 1, text: 'And the folders?' },
      { id: 'turn-c', status: 'failed', items: 0, text: null },
    ]);
    expect(threadTurns({ turns: [{ id: 'x', status: 'completed', items: [] }] })).toHaveLength(1);
    expect(threadTurns(null)).toEqual([]);
  });
});
