import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ReportsView } from '../reports/ReportsView';
import { FakeIpc } from '../test/fakeIpc';
import { VantelView } from '../vantel/VantelView';
import { VisualsView } from '../visuals/VisualsView';

// Each view as a stream of events finds it: every read that reloads it answers 100 ms after it
// was asked, with what was stored when it was asked; what is stored has a generation, and the
// view shows the generation it read.

const title = (generation: number) => `Generation ${generation}`;
const visual = (generation: number) => ({
  schemaVersion: 'v', id: 'vis_1', currentRevision: 1, title: title(generation), templateId: 'diagram.mermaid.v1', status: 'live',
  rendererKind: 'mermaid', bindings: {}, metadata: { renderStatus: 'ready' }, createdAt: 't', updatedAt: 't',
});
const report = (generation: number) => ({
  schemaVersion: 'v', id: 'rep_1', currentRevision: 2, title: title(generation), authors: [], status: 'draft', createdBy: 'agent', createdAt: 't', updatedAt: 't',
});
const prose = (anchor: string, markdown: string) => ({ blockId: `blk_${anchor}`, kind: 'report.prose.v1', anchor, title: anchor, payload: { markdown }, accessState: 'accessible', integrityState: 'verified' });
const revision = (generation: number) => ({
  schemaVersion: 'v', reportId: 'rep_1', revision: 2, title: title(generation), summary: title(generation), authors: [], status: 'draft',
  blocks: [prose('findings', `findings ${generation}`), prose('methods', 'methods')], sources: [], claims: [], limitations: [], createdBy: 'agent', createdAt: 't',
  editDigest: `digest-${generation}`,
});
const session = (generation: number) => ({ id: 'ses_1', title: title(generation), status: 'running', target: { kind: 'vantel', mode: 'sync' } });

const rowStartsWith = (testId: string, text: string) => screen.queryAllByTestId(testId).some((r) => r.textContent?.startsWith(text));
const event = (source: string, kind: string, payload: object = {}) => ({ origin: 'desktop', payload: { schemaVersion: 'v', source, kind, payload } });

interface Case {
  view: () => ReactElement;
  /** The reads that load the view, each answered late, from the stored generation. */
  reads: Record<string, (generation: number) => unknown>;
  event: ReturnType<typeof event>;
  /** Whether the view shows the generation. */
  shows: (generation: number) => boolean;
  /** What the user does before the stream, and what must still hold after it. */
  user?: { act: () => void; holds: () => void };
}

const cases: Record<string, Case> = {
  'the visuals list': {
    view: () => <VisualsView openVisualId={null} onOpenVisual={() => undefined} />,
    reads: { visuals_list: (g) => [visual(g)], visuals_seals_list: () => [] },
    event: event('visual', 'visual.created', { visualId: 'vis_2' }),
    shows: (g) => rowStartsWith('visual-row', `${title(g)} ·`),
  },
  'the open visual': {
    view: () => <VisualsView openVisualId="vis_1" onOpenVisual={() => undefined} />,
    reads: { visuals_get: (g) => visual(g) },
    event: event('visual', 'visual.updated', { visualId: 'vis_1' }),
    shows: (g) => screen.queryByTestId('visual-title')?.textContent === title(g),
  },
  'the reports': {
    view: () => <ReportsView />,
    reads: { reports_list: (g) => [report(g)], reports_revision_get: (g) => revision(g) },
    event: event('report', 'report.updated'),
    shows: (g) => rowStartsWith('report-row', `${title(g)} ·`) && (screen.queryByLabelText('Summary') as HTMLTextAreaElement | null)?.value === title(g),
    // What the user typed is kept through every reload, the stored text shown beside it.
    user: {
      act: () => fireEvent.change(screen.getByLabelText('Findings'), { target: { value: 'typed findings' } }),
      holds: () => {
        expect((screen.getByLabelText('Findings') as HTMLTextAreaElement).value).toBe('typed findings');
        expect(screen.getByTestId('report-stored-findings').textContent).toBe('findings 2');
      },
    },
  },
  'the hosted sessions': {
    view: () => <VantelView mode="sync" sessionId={null} onOpen={() => undefined} />,
    reads: { vantel_sessions_list: (g) => [session(g)] },
    event: event('vantel', 'run.progress'),
    shows: (g) => screen.queryAllByRole('button').some((b) => b.textContent === `${title(g)} · running`),
  },
};

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('a view under a stream of events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each(Object.entries(cases))('%s shows the newest answer while the stream runs, a few loads a second', async (_, c) => {
    let generation = 0;
    const ipc = new FakeIpc((command) => {
      if (command === 'plugin:event|listen') return 1;
      const read = c.reads[command];
      if (!read) return command === 'visuals_rendition' ? { mediaType: 'image/svg+xml', base64: 'PHN2Zy8+' } : [];
      const answer = read(generation);
      return new Promise((resolve) => setTimeout(() => resolve(answer), 100));
    }).install();
    render(c.view());
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(c.shows(0)).toBe(true);
    c.user?.act();
    const loads = () => Object.fromEntries(Object.keys(c.reads).map((command) => [command, ipc.calls.filter((call) => call.command === command).length]));
    const before = loads();

    // 600 events in 2 s, while what is stored has changed.
    generation = 1;
    let shownWhileStreaming = false;
    for (let tick = 0; tick < 200; tick += 1) {
      for (let n = 0; n < 3; n += 1) ipc.deliver('runtime:event', c.event);
      await act(() => vi.advanceTimersByTimeAsync(10));
      shownWhileStreaming ||= c.shows(1);
    }
    expect(shownWhileStreaming).toBe(true);
    const after = loads();
    for (const command of Object.keys(c.reads)) expect(after[command] - before[command], command).toBeLessThanOrEqual(9);

    // The last event's answer is the one shown.
    generation = 2;
    ipc.deliver('runtime:event', c.event);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(c.shows(2)).toBe(true);
    c.user?.holds();
  });
});
