import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { FakeIpc } from '../test/fakeIpc';
import { VISUALS_PAGE, VisualsView } from './VisualsView';

const visual = (i: number) => ({ schemaVersion: 'v', id: `vis_${i}`, currentRevision: 1, title: `Visual ${i}`, templateId: 'diagram.mermaid.v1', status: 'live', rendererKind: 'mermaid', bindings: {}, metadata: {}, createdAt: 't', updatedAt: 't' });

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('the visuals view', () => {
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
