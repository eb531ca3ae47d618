import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';

import { DraftsContext, PageDrafts } from '../page/drafts';
import { FakeIpc } from '../test/fakeIpc';
import { VantelView } from './VantelView';

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

const session = (id: string) => ({
  id, title: `Session ${id}`, target: { mode: 'sync' }, projectId: null, remoteId: null, createdAt: 't', updatedAt: 't',
  status: 'idle', stateGeneration: 0, latestCursor: 0, activeRunId: null, metadata: {},
});

it('keeps a message being written per session across another session and view, and empties it once sent', async () => {
  const ipc = new FakeIpc((command) => {
    if (command === 'vantel_sessions_list') return [session('vs_1'), session('vs_2')];
    if (command === 'vantel_session_send') return { runId: 'run_1' };
    return command === 'plugin:event|listen' ? 1 : [];
  }).install();
  const page = new PageDrafts();
  const show = (sessionId: string) =>
    render(<DraftsContext.Provider value={page}><VantelView mode="sync" sessionId={sessionId} onOpen={() => undefined} /></DraftsContext.Provider>);
  const message = async () => ((await screen.findByPlaceholderText('Message')) as HTMLInputElement);

  let shown = show('vs_1');
  fireEvent.change(await message(), { target: { value: 'rerun the ablation with seed 3' } });
  shown.unmount();
  shown = show('vs_2');
  expect((await message()).value).toBe('');
  shown.unmount();
  show('vs_1');
  expect((await message()).value).toBe('rerun the ablation with seed 3');
  expect(page.unsaved()).toEqual(['A message being written to Vantel']);

  fireEvent.click(screen.getByText('Send'));
  await waitFor(() => expect((screen.getByPlaceholderText('Message') as HTMLInputElement).value).toBe(''));
  expect(ipc.calls.find((c) => c.command === 'vantel_session_send')?.args).toEqual({ request: { sessionId: 'vs_1', body: 'rerun the ablation with seed 3' } });
  expect(page.unsaved()).toEqual([]);
});
