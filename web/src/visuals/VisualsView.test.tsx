import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { DraftsContext, PageDrafts } from '../page/drafts';
import { viewCallProblems } from '../test/commandContract';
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

  it('keeps a page that More brought in when a reload begun before it answers later', async () => {
    const all = Array.from({ length: 450 }, (_, i) => visual(i));
    let release: (() => void) | null = null;
    let hold = false;
    const ipc = new FakeIpc((command, args) => {
      if (command !== 'visuals_list') return command === 'plugin:event|listen' ? 1 : [];
      const query = (args as { query: { offset: number | null; limit: number | null } }).query;
      const from = query.offset ?? 0;
      const answer = all.slice(from, from + (query.limit ?? VISUALS_PAGE));
      if (!hold || query.offset !== null) return answer;
      hold = false;
      return new Promise((resolve) => (release = () => resolve(answer)));
    }).install();
    const offsets = () => ipc.calls.filter((c) => c.command === 'visuals_list').map((c) => (c.args as { query: { offset: number | null } }).query.offset);
    render(<VisualsView openVisualId={null} onOpenVisual={() => undefined} />);
    await screen.findByTestId('visuals-more');
    // A visual event's reload of the first page is in flight while the user asks for more.
    hold = true;
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'visual.created', source: 'visual', payload: {} } });
    await waitFor(() => expect(release).not.toBeNull());
    fireEvent.click(screen.getByTestId('visuals-more'));
    await waitFor(() => expect(offsets()).toContain(200));
    release!();
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'visuals_list').at(-1)!.args).toMatchObject({ query: { limit: 400, offset: null } }));
    fireEvent.click(screen.getByTestId('visuals-more'));
    await waitFor(() => expect(offsets().at(-1)).toBe(400));
  });

  it.each([
    ['mermaid svg exceeds 16384px axis limit', true],
    ['mermaid svg exceeds 32 megapixels', true],
    ['mermaid svg exceeds 2097152 bytes', true],
    ['mermaid child exited -1', false],
    ['Vurl Mermaid renderer: Parse error at line 14: Unrecognized gitGraph command: cherry-pick', false],
    ['mermaid svg exceeds 32 megapixels!', false],
  ])('shows a failed drawing as "%s", with what to do when it was too large: %s', async (renderError, tooLarge) => {
    const failed = { ...visual(7), metadata: { renderStatus: 'failed', renderError, diagramKind: 'flowchart' } };
    const ipc = new FakeIpc((command) => {
      switch (command) {
        case 'plugin:event|listen':
          return 1;
        case 'visuals_get':
          return failed;
        case 'visuals_rendition':
          throw new Error('rendition not found');
        default:
          return [];
      }
    }).install();
    render(<VisualsView openVisualId="vis_7" onOpenVisual={() => undefined} />);
    // The application's message stays exactly as it is; the advice stands beside it, and the
    // missing picture adds no line of its own.
    expect((await screen.findByTestId('visual-render-error')).textContent).toBe(renderError);
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'visuals_rendition')).toBe(true));
    expect(screen.getByTestId('visual-pane').textContent).not.toMatch(/rendition not found/);
    const advice = screen.queryByTestId('visual-render-advice');
    if (tooLarge) {
      expect(advice?.textContent).toMatch(/Draw part of the diagram/);
      expect(advice?.textContent).toMatch(/fewer nodes/);
      expect(screen.getByTestId('visual-render-failure').contains(advice)).toBe(true);
    } else {
      expect(advice).toBeNull();
    }
  });

  it('shows no failure for a drawing that succeeded', async () => {
    new FakeIpc((command) => {
      switch (command) {
        case 'plugin:event|listen':
          return 1;
        case 'visuals_get':
          return { ...visual(8), metadata: { renderStatus: 'ready' } };
        case 'visuals_rendition':
          return { mediaType: 'image/svg+xml', base64: 'PHN2Zy8+' };
        default:
          return [];
      }
    }).install();
    render(<VisualsView openVisualId="vis_8" onOpenVisual={() => undefined} />);
    await screen.findByTestId('visual-picture');
    expect(screen.queryByTestId('visual-render-failure')).toBeNull();
  });

  it('follows an optimizer run visual: replays its events, catches up on events, and ends with the run', async () => {
    const runId = 'gepa_banking77_a';
    const optimizerVisual = {
      ...visual(1),
      templateId: 'optimizer.gepa.live.v1',
      rendererKind: 'react',
      bindings: { schemaVersion: 'orvex.visual-bindings.v1', slots: [{ slot: 'optimizer_run', kind: 'optimizer_run', source: runId, schema: 'optimizer_run.v1' }] },
      metadata: { optimizerRunId: runId, algorithmId: 'gepa', templateDigest: 'sha256:tmpl' },
    };
    const stored = { count: 3, status: 'running' };
    const run = () => ({
      schemaVersion: 'optimizer_run.v1', id: runId, algorithmId: 'gepa', status: stored.status, source: 'local', createdAt: 't', cursorSeq: stored.count,
      capabilities: {}, executionBindings: [], inputRefs: [], outputRefs: [], visualRefs: [], summary: {}, usage: { costUsd: 1.25, promptTokens: 10, completionTokens: 20, rollouts: 30, wallTimeMs: 0, extra: {} },
    });
    const ipc = new FakeIpc((command, args) => {
      const a = args as { afterSeq: number };
      switch (command) {
        case 'plugin:event|listen':
          return 1;
        case 'visuals_get':
          return optimizerVisual;
        case 'visuals_templates_get':
          return { id: 'optimizer.gepa.live.v1', slots: [{ slot: 'optimizer_run', kind: 'optimizer_run', required: true }] };
        case 'optimizers_get':
        case 'optimizers_refresh':
          return run();
        case 'optimizers_events_after':
          return Array.from({ length: stored.count }, (_, i) => i + 1)
            .filter((seq) => seq > a.afterSeq)
            .map((seq) => ({ schemaVersion: 'optimizer_event.v1', type: 'candidate.evaluated', sequenceNumber: seq, occurredAt: `t${seq}`, optimizerRunId: runId, algorithmId: 'gepa', delta: {}, raw: {} }));
        case 'optimizers_get_state_batch':
          return [{ sliceId: 'gepa.candidates', data: { candidates: [{ id: 'c1', score: 0.5, sequence: 2 }] } }];
        default:
          return [];
      }
    }).install();
    render(<VisualsView openVisualId="vis_1" onOpenVisual={() => undefined} />);
    await waitFor(() => expect(screen.getByTestId('visual-live-state').textContent).toBe('Following the run · 3 events'));
    await waitFor(() => expect([...screen.getByTestId('slice-gepa.candidates').querySelectorAll('th, td')].map((c) => c.textContent)).toEqual(['Candidate', 'Score', 'c1', '0.500']));
    expect(screen.getByTestId('optimizer-run-cursor').textContent).toBe('Following the run · 3 of 3 events');
    expect(ipc.calls.filter((c) => c.command === 'visual_subscription_ready').map((c) => c.args)).toEqual([
      { request: { visualId: 'vis_1', optimizerRunId: runId, templateId: 'optimizer.gepa.live.v1', replayedThrough: 3, subscribedFrom: 4, templateDigest: 'sha256:tmpl' } },
    ]);
    stored.count = 5;
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.updated', source: 'optimizer', payload: { optimizerRunId: runId } } });
    await waitFor(() => expect(screen.getByTestId('visual-live-state').textContent).toBe('Following the run · 5 events'));
    stored.status = 'completed';
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.updated', source: 'optimizer', payload: { optimizerRunId: runId } } });
    await waitFor(() => expect(screen.getByTestId('visual-live-state').textContent).toBe('Ended · 5 events'));
    expect(screen.getByTestId('optimizer-run-status').textContent).toBe('Completed');
    expect(ipc.calls.filter((c) => c.command === 'optimizers_events_after').map((c) => (c.args as { afterSeq: number }).afterSeq)).toEqual([0, 3, 5]);
    expect(ipc.calls.filter((c) => c.command === 'visual_subscription_ready')).toHaveLength(1);
    expect(viewCallProblems(ipc.calls)).toEqual([]);
  });
});

describe('texts typed in Visuals outlive the view', () => {
  // The note is kept for the visual it is written on, the shared URL for the view; each goes once
  // what it was typed for is done, and until then the window knows a close would lose it.
  it('keeps a half-written note per visual and the shared URL across other visuals and views, and drops each once stored', async () => {
    const ipc = new FakeIpc((command, args) => {
      switch (command) {
        case 'plugin:event|listen':
          return 1;
        case 'visuals_get':
          return visual(Number((args as { visualId: string }).visualId.slice(4)));
        case 'visuals_templates_get':
          return null;
        case 'visuals_annotation_create':
          return { id: 'ann_1', body: (args as { request: { body: string } }).request.body };
        case 'visuals_open_shared':
          return { seal: { receiptDigest: 'sha256:shared', visualId: 'vis_9', visualRevision: 1 } };
        default:
          return [];
      }
    }).install();
    const page = new PageDrafts();
    const show = (visualId: string) =>
      render(
        <DraftsContext.Provider value={page}>
          <VisualsView openVisualId={visualId} onOpenVisual={() => undefined} />
        </DraftsContext.Provider>,
      );
    const note = async () => (await screen.findByTestId('visual-note-input')) as HTMLInputElement;
    const shared = () => screen.getByPlaceholderText('Shared visual URL') as HTMLInputElement;

    let shown = show('vis_1');
    fireEvent.change(await note(), { target: { value: 'the retry edge is wrong' } });
    fireEvent.change(shared(), { target: { value: 'https://share.example/v/1' } });
    expect(page.unsaved()).toEqual(['A note being written on a visual', 'A shared visual URL typed in Visuals']);

    // Another visual: its own empty note, the same shared URL; then another view, and back.
    shown.unmount();
    shown = show('vis_2');
    expect([(await note()).value, shared().value]).toEqual(['', 'https://share.example/v/1']);
    shown.unmount();
    show('vis_1');
    expect([(await note()).value, shared().value]).toEqual(['the retry edge is wrong', 'https://share.example/v/1']);

    fireEvent.click(screen.getByTestId('visual-note-add'));
    fireEvent.click(screen.getByText('Open shared'));
    await waitFor(() => expect(shared().value).toBe(''));
    await waitFor(() => expect((screen.getByTestId('visual-note-input') as HTMLInputElement).value).toBe(''));
    expect(ipc.calls.find((c) => c.command === 'visuals_annotation_create')?.args).toMatchObject({ visualId: 'vis_1', request: { body: 'the retry edge is wrong' } });
    expect(ipc.calls.find((c) => c.command === 'visuals_open_shared')?.args).toEqual({ committedUrl: 'https://share.example/v/1' });
    expect(page.unsaved()).toEqual([]);
    expect(viewCallProblems(ipc.calls)).toEqual([]);
  });
});
