import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { viewCallProblems } from '../test/commandContract';
import { FakeIpc } from '../test/fakeIpc';
import { OptimizersView } from './OptimizersView';

const caps = { cancel: true, pause: true, resume: true, streamEvents: true, stateSlices: true, candidates: true, checkpoints: false, checkpointEvaluations: false, inferenceEndpoint: false, localSlotBinding: false };
const run = (id: string, algorithmId: string, status: string, over: Record<string, unknown> = {}) => ({
  schemaVersion: 'optimizer_run.v1', id, algorithmId, status, source: 'local', createdAt: 't', cursorSeq: 4, capabilities: caps,
  executionBindings: [], inputRefs: [], outputRefs: [], visualRefs: [], summary: {}, usage: { costUsd: 0.5, promptTokens: 1, completionTokens: 2, rollouts: 3, wallTimeMs: 4, extra: {} }, ...over,
});
const runs = [
  run('gepa_banking77_a', 'gepa', 'running', { objective: 'Banking77 smoke' }),
  run('eval_1', 'eval', 'completed', { visualRefs: [{ kind: 'trace', id: 'tr', metadata: {} }, { kind: 'visual', id: 'vis_eval', metadata: {} }] }),
  run('cloud_1', 'gepa', 'running', { source: 'cloud', capabilities: { ...caps, pause: false } }),
];
const recipes = [
  { id: 'gepa.banking77.smoke.v1', title: 'Banking77 GEPA · bounded smoke', algorithmId: 'gepa', availability: 'available' },
  { id: 'eval.craftax.code-policy.smoke.v1', title: 'eval.craftax.code-policy.smoke.v1', algorithmId: 'eval', availability: 'unavailable', availabilityReason: 'The local evaluation command line is not installed' },
];
const plugin = { schemaVersion: 'orvex.plugin-status.v1', pluginId: 'optimizers', enabled: false, phase: 'disabled', releaseChannel: 'official', catalogVersion: '0.2.14', service: { phase: 'stopped', activeRuns: 0 }, algorithms: [], templates: [] };
const refusal = { code: 'internal', message: '{"code":"plugin_not_ready","phase":"disabled","pluginId":"optimizers","suggestedOperation":"enable"}', detail: '' };

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
  vi.restoreAllMocks();
});

function answers(starts: { refused: number }) {
  return (command: string, args: unknown) => {
    switch (command) {
      case 'plugin:event|listen':
        return 1;
      case 'optimizers_list':
        return runs;
      case 'optimizers_algorithms_list':
        return [{ id: 'gepa', title: 'GEPA', availability: 'available' }, { id: 'eval', title: 'Eval', availability: 'available' }];
      case 'optimizers_recipes_list':
        return recipes;
      case 'optimizers_get_state_batch':
        return [{ sliceId: 'eval.scorecard', data: { candidates: [{ id: 'c1', stage: 'confirm', score: 0.75 }] } }];
      case 'optimizers_recipe_start':
        if (starts.refused-- > 0) throw refusal;
        return run('gepa_banking77_new', 'gepa', 'queued');
      case 'optimizers_open_visual':
        return runs[1];
      case 'optimizers_list_cloud':
        return [{ run_id: 'cr_1', id: 'x' }, { id: 'cr_2' }];
      case 'optimizers_import_local':
        return run('imported', 'gepa', 'completed');
      case 'plugins_list':
        return [plugin];
      default:
        return (args as { request?: { optimizerRunId?: string } })?.request?.optimizerRunId ? run('cr', 'gepa', 'running') : runs[0];
    }
  };
}

const callsOf = (ipc: FakeIpc, command: string) => ipc.calls.filter((c) => c.command === command).map((c) => c.args);

describe('the optimizers view', () => {
  it('lists, filters, controls and starts runs through the commands of the table', async () => {
    const ipc = new FakeIpc(answers({ refused: 1 })).install();
    const opened: string[] = [];
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    render(<OptimizersView sessionId="chat-1" onOpenVisual={(id) => opened.push(id)} />);
    await screen.findAllByTestId('optimizer-run-row');
    // Every filter key is sent; the ones not chosen as null.
    const noFilter = { status: null, algorithmId: null, source: null, search: null, sessionRef: null, limit: null, offset: null };
    expect(callsOf(ipc, 'optimizers_list')[0]).toEqual({ query: noFilter });
    expect(screen.getByTestId('optimizer-recipes').textContent).toContain('The local evaluation command line is not installed');
    expect(screen.getAllByText('Start in conversation')).toHaveLength(1);

    // Filters: "all" is left out of the query.
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'running' } });
    fireEvent.change(screen.getByLabelText('Algorithm'), { target: { value: 'gepa' } });
    await waitFor(() => expect(callsOf(ipc, 'optimizers_list').at(-1)).toEqual({ query: { ...noFilter, status: 'running', algorithmId: 'gepa' } }));

    // A running run with the pause capability offers pause; a reload follows an "optimizer." event.
    fireEvent.click(screen.getAllByTestId('optimizer-run-row')[0]);
    fireEvent.click(await screen.findByText('Pause'));
    await waitFor(() => expect(callsOf(ipc, 'optimizers_pause')).toEqual([{ optimizerRunId: 'gepa_banking77_a' }]));
    expect(screen.queryByText('Resume')).toBeNull();
    const lists = callsOf(ipc, 'optimizers_list').length;
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.updated', source: 'optimizer', payload: {} } });
    await waitFor(() => expect(callsOf(ipc, 'optimizers_list').length).toBeGreaterThan(lists));

    // A cloud run without the pause capability: refresh reconciles it.
    fireEvent.click(screen.getAllByTestId('optimizer-run-row')[2]);
    await screen.findByText('Cancel');
    expect(screen.queryByText('Pause')).toBeNull();
    fireEvent.click(screen.getByText('Refresh'));
    await waitFor(() => expect(callsOf(ipc, 'optimizers_reconcile_cloud')).toEqual([{ request: { optimizerRunId: 'cloud_1', openVisual: false } }]));

    // An eval run shows its slices and opens its visual.
    fireEvent.click(screen.getAllByTestId('optimizer-run-row')[1]);
    await screen.findByText(/c1 · stage confirm · score 0.750/);
    expect(callsOf(ipc, 'optimizers_get_state_batch')[0]).toEqual({ optimizerRunId: 'eval_1', slices: ['eval.scorecard', 'eval.evidence', 'eval.runtime'], atSeq: null });
    fireEvent.click(screen.getByText('Open visual'));
    await waitFor(() => expect(opened).toEqual(['vis_eval']));

    // A start the plugin refuses offers the plugin's action, for the same conversation, then a retry.
    fireEvent.click(screen.getByText('Start in conversation'));
    fireEvent.click(await screen.findByTestId('plugin-not-ready-action'));
    await waitFor(() => expect(callsOf(ipc, 'plugins_manage')).toEqual([{ operation: 'enable', pluginId: 'optimizers', version: null, sessionId: 'chat-1' }]));
    fireEvent.click(screen.getByText('Retry'));
    await waitFor(() => expect(callsOf(ipc, 'optimizers_recipe_start')).toHaveLength(2));
    expect(callsOf(ipc, 'optimizers_recipe_start')[1]).toEqual({ request: { recipeId: 'gepa.banking77.smoke.v1', sessionRef: 'chat-1', openVisual: true } });

    // Cloud sync, import and the fine-tuning fixture.
    fireEvent.click(screen.getByText('Sync cloud runs'));
    await screen.findByText('Synced 2 cloud runs');
    expect(callsOf(ipc, 'optimizers_list_cloud')).toEqual([{ algorithm: null, status: null, limit: 20 }]);
    expect(callsOf(ipc, 'optimizers_reconcile_cloud').slice(1)).toEqual([
      { request: { optimizerRunId: 'cr_1', afterSeq: 0, openVisual: false } },
      { request: { optimizerRunId: 'cr_2', afterSeq: 0, openVisual: false } },
    ]);
    fireEvent.change(screen.getByLabelText('Import path'), { target: { value: ' /runs/gepa_local ' } });
    fireEvent.click(screen.getByText('Import'));
    await waitFor(() => expect(callsOf(ipc, 'optimizers_import_local')).toEqual([{ request: { path: '/runs/gepa_local', openVisual: true } }]));
    fireEvent.click(screen.getByText('Start fine-tuning fixture'));
    await waitFor(() => expect(callsOf(ipc, 'optimizers_recipe_start').at(-1)).toEqual({ request: { recipeId: 'sft.hosted.fixture.v1', openVisual: true } }));

    // The plugin card: its actions and release channel.
    fireEvent.click(await screen.findByTestId('plugin-enable'));
    fireEvent.change(screen.getByLabelText('Release channel'), { target: { value: 'dev' } });
    await waitFor(() => expect(callsOf(ipc, 'plugins_set_release_channel')).toEqual([{ pluginId: 'optimizers', channel: 'dev' }]));

    expect(viewCallProblems(ipc.calls)).toEqual([]);
  });

  it('reads the plugin status every 1.5 s only while it changes, and on "optimizer:status"', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let phase = 'downloading';
      const ipc = new FakeIpc((command, args) => (command === 'plugins_list' ? [{ ...plugin, enabled: true, phase }] : answers({ refused: 0 })(command, args))).install();
      render(<OptimizersView sessionId={null} onOpenVisual={() => undefined} />);
      await screen.findByText('downloading');
      const reads = () => ipc.calls.filter((c) => c.command === 'plugins_list').length;
      const first = reads();
      await vi.advanceTimersByTimeAsync(1500);
      expect(reads()).toBe(first + 1);
      phase = 'installed';
      await vi.advanceTimersByTimeAsync(1500);
      await screen.findByText('installed');
      const settled = reads();
      await vi.advanceTimersByTimeAsync(6000);
      expect(reads()).toBe(settled);
      ipc.deliver('optimizer:status', { phase: 'ready' });
      await waitFor(() => expect(reads()).toBe(settled + 1));
      // Without a conversation a recipe cannot start here.
      expect(screen.getByText('Start in conversation')).toHaveProperty('disabled', true);
    } finally {
      vi.useRealTimers();
    }
  });
});
