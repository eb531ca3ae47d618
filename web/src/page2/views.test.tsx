import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { DataView } from '../data/DataView';
import { FakeIpc } from '../test/fakeIpc';
import { VISUALS_PAGE, VisualsView } from '../visuals/VisualsView';

const trace = (i: number) => ({ id: `t${i}`, digest: `sha256:${i}`, title: `Trace ${i}`, source: 'bundle', containerId: null, sessionId: null, runId: null, reward: null, metrics: null, path: null, metadata: null, createdAt: 't' });
const visual = (i: number) => ({ schemaVersion: 'v', id: `vis_${i}`, currentRevision: 1, title: `Visual ${i}`, templateId: 'diagram.mermaid.v1', status: 'live', rendererKind: 'mermaid', bindings: {}, metadata: {}, createdAt: 't', updatedAt: 't' });

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('long lists', () => {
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

  it('pages the visuals past the first answer', async () => {
    const all = Array.from({ length: 450 }, (_, i) => visual(i));
    const ipc = new FakeIpc((command, args) => {
      if (command === 'visuals_list') {
        const query = (args as { query: { offset: number | null; limit: number | null } }).query;
        const from = query.offset ?? 0;
        return all.slice(from, from + (query.limit ?? VISUALS_PAGE));
      }
      return command === 'plugin:event|listen' ? 1 : [];
    }).install();
    render(<VisualsView openVisualId={null} onOpenVisual={() => undefined} />);
    for (const offset of [200, 400]) {
      fireEvent.click(await screen.findByTestId('visuals-more'));
      await waitFor(() => expect(ipc.calls.some((c) => c.command === 'visuals_list' && (c.args as { query: { offset: number } }).query.offset === offset)).toBe(true));
    }
    await waitFor(() => expect(screen.queryByTestId('visuals-more')).toBeNull());
    expect(ipc.calls.filter((c) => c.command === 'visuals_list')[0].args).toEqual({ query: { status: null, sessionId: null, templateId: null, search: null, limit: null, offset: null } });
    // A visual event reloads every page shown so far, not just the first.
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'visual.created', source: 'visual', payload: { visualId: 'vis_new' } } });
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'visuals_list').at(-1)!.args).toMatchObject({ query: { limit: 450, offset: null } }));

  });
});
