import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { FakeIpc } from '../test/fakeIpc';
import { ThreadCards } from './ThreadCards';

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('thread cards', () => {
  it('read a thread with its turns when opened, and show the agent refusing one', async () => {
    const ipc = new FakeIpc((command, args) => {
      if (command !== 'codex_thread_read') return null;
      const { threadId } = (args as { request: { threadId: string } }).request;
      if (threadId === 'thr-gone') throw { code: 'not_found', message: 'thread thr-gone is not owned by session s1', detail: '' };
      return { thread: { id: threadId, turns: [{ id: 'turn-1', status: 'completed', items: [{ type: 'agentMessage', text: 'Sub-agent done' }] }] } };
    }).install();
    render(<ThreadCards sessionId="s1" threads={['thr-sub', 'thr-gone']} />);
    const [sub, gone] = screen.getAllByTestId('thread-card') as HTMLDetailsElement[];
    sub.open = true;
    fireEvent(sub, new Event('toggle'));
    await screen.findByText('Sub-agent done');
    expect(screen.getAllByTestId('thread-turn').map((t) => t.getAttribute('data-status'))).toEqual(['completed']);
    expect(ipc.calls).toContainEqual({ command: 'codex_thread_read', args: { request: { sessionId: 's1', threadId: 'thr-sub', includeTurns: true } } });
    gone.open = true;
    fireEvent(gone, new Event('toggle'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('thread thr-gone is not owned by session s1'));
  });
});
