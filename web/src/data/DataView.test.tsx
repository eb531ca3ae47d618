import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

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
