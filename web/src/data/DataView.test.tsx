import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { DraftsContext, PageDrafts } from '../page/drafts';
import { FakeIpc } from '../test/fakeIpc';
import { DataView } from './DataView';

const trace = (i: number) => ({ id: `t${i}`, digest: `sha256:${i}`, title: `Trace ${i}`, source: 'bundle', containerId: null, sessionId: null, runId: null, reward: null, metrics: null, path: null, metadata: null, createdAt: 't' });

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('the data view', () => {
  it('draws a window of ten thousand traces and moves it on scroll', async () => {
    const traces = Array.from({ length: 10_000 }, (_, i) => trace(i));
    new FakeIpc((command) => {
      if (command === 'data_traces_list') return traces;
      if (command === 'data_counts') return { containers: 0, traces: 10_000, usage: 0 };
      return command === 'plugin:event|listen' ? 1 : [];
    }).install();
    render(<DataView onOpenVisual={() => undefined} />);
    await screen.findByText(/10000 traces/);
    const rows = () => screen.getAllByTestId('trace-row').map((r) => r.textContent ?? '');
    expect(rows().length).toBeLessThan(60);
    expect(rows()[0]).toMatch(/^Trace 0 /);
    const list = screen.getByTestId('trace-list');
    list.scrollTop = 28 * 5000;
    fireEvent.scroll(list);
    await waitFor(() => expect(rows().some((r) => r.startsWith('Trace 5000 '))).toBe(true));
    expect(rows().length).toBeLessThan(60);
  });
});

it("keeps a new container's name and address across another view, and empties them once it is registered", async () => {
  const ipc = new FakeIpc((command, args) => {
    if (command === 'data_containers_register') {
      const { request } = args as { request: { name: string; baseUrl: string } };
      return { id: 'ctr_1', name: request.name, location: 'local', status: 'unknown', baseUrl: request.baseUrl, poolId: null, taskFamily: null, lastRolloutId: null, health: null, metadata: null, createdAt: 't', updatedAt: 't' };
    }
    if (command === 'data_counts') return { containers: 0, traces: 0, usage: 0 };
    return command === 'plugin:event|listen' ? 1 : [];
  }).install();
  const page = new PageDrafts();
  const show = () => render(<DraftsContext.Provider value={page}><DataView onOpenVisual={() => undefined} /></DraftsContext.Provider>);
  const fields = () => [screen.getByTestId('container-name'), screen.getByTestId('container-url')].map((f) => (f as HTMLInputElement).value);

  const { unmount } = show();
  fireEvent.change(await screen.findByTestId('container-name'), { target: { value: 'banking env' } });
  fireEvent.change(screen.getByTestId('container-url'), { target: { value: 'http://127.0.0.1:8123' } });
  unmount();
  show();
  expect(fields()).toEqual(['banking env', 'http://127.0.0.1:8123']);
  expect(page.unsaved()).toEqual(["A new container's name typed in Data", "A new container's base URL typed in Data"]);

  fireEvent.click(screen.getByTestId('container-register'));
  await waitFor(() => expect(fields()).toEqual(['', '']));
  expect(ipc.calls.find((c) => c.command === 'data_containers_register')?.args).toEqual({ request: { name: 'banking env', baseUrl: 'http://127.0.0.1:8123', location: 'local' } });
  expect(page.unsaved()).toEqual([]);
});
