import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { viewCallProblems } from '../test/commandContract';
import { FakeIpc } from '../test/fakeIpc';
import { OptimizersView } from './OptimizersView';
import { lastPluginFailure } from './pluginFailure';
import { recipeStarts } from './recipeStarts';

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
  recipeStarts.clearSettled();
  lastPluginFailure.set(null);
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
    await waitFor(() => expect([...screen.getByTestId('slice-eval.scorecard').querySelectorAll('td')].map((c) => c.textContent)).toEqual(['c1', 'Confirm', '0.750']));
    expect(callsOf(ipc, 'optimizers_get_state_batch')[0]).toEqual({ optimizerRunId: 'eval_1', slices: ['eval.scorecard', 'eval.evidence', 'eval.runtime'], atSeq: null });
    fireEvent.click(screen.getByText('Open visual'));
    await waitFor(() => expect(opened).toEqual(['vis_eval']));

    // A start the plugin refuses offers the plugin's action, for the same conversation, then a retry.
    fireEvent.click(screen.getByText('Start in conversation'));
    fireEvent.click(await screen.findByTestId('plugin-not-ready-action'));
    await waitFor(() => expect(callsOf(ipc, 'plugins_manage')).toEqual([{ operation: 'enable', pluginId: 'optimizers', version: null, sessionId: 'chat-1' }]));
    // Each click waits until the action before it has let go of the view.
    const clickOnceFree = async (text: string) => {
      await waitFor(() => expect(screen.getByText(text)).toHaveProperty('disabled', false));
      fireEvent.click(screen.getByText(text));
    };
    await clickOnceFree('Retry');
    await waitFor(() => expect(callsOf(ipc, 'optimizers_recipe_start')).toHaveLength(2));
    expect(callsOf(ipc, 'optimizers_recipe_start')[1]).toEqual({ request: { recipeId: 'gepa.banking77.smoke.v1', sessionRef: 'chat-1', openVisual: true } });

    // Cloud sync, import and the fine-tuning fixture, once the retried start has let go of the view.
    await waitFor(() => expect(screen.getByText('Sync cloud runs')).toHaveProperty('disabled', false));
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
    await clickOnceFree('Start fine-tuning fixture');
    await waitFor(() => expect(callsOf(ipc, 'optimizers_recipe_start').at(-1)).toEqual({ request: { recipeId: 'sft.hosted.fixture.v1', openVisual: true } }));

    // The plugin card: its actions and release channel.
    fireEvent.click(await screen.findByTestId('plugin-enable'));
    fireEvent.change(screen.getByLabelText('Release channel'), { target: { value: 'dev' } });
    await waitFor(() => expect(callsOf(ipc, 'plugins_set_release_channel')).toEqual([{ pluginId: 'optimizers', channel: 'dev' }]));

    expect(viewCallProblems(ipc.calls)).toEqual([]);
  });

  it('under a stream of run events reloads a few times a second and shows each answer: a new run is listed while it streams', async () => {
    vi.useFakeTimers();
    try {
      // Every read answers 100 ms after it was asked, with the runs as they stood when asked.
      let stored: ReturnType<typeof run>[] = runs;
      const slow = <T,>(value: T) => new Promise<T>((resolve) => setTimeout(() => resolve(value), 100));
      const ipc = new FakeIpc((command, args) => {
        if (command === 'optimizers_list' || command === 'optimizers_recipes_list') return slow(command === 'optimizers_list' ? stored : recipes);
        return answers({ refused: 0 })(command, args);
      }).install();
      render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
      await act(() => vi.advanceTimersByTimeAsync(200));
      expect(screen.getAllByTestId('optimizer-run-row')).toHaveLength(3);
      const reads = (command: string) => callsOf(ipc, command).length;
      const before = { list: reads('optimizers_list'), catalog: reads('optimizers_recipes_list') };

      // An evaluation starts and writes 300 events a second for 2 s; each is an "optimizer." event.
      const streaming = run('eval_stream', 'eval', 'running', { objective: 'Streaming evaluation' });
      stored = [streaming, ...runs];
      const listed = () => screen.queryAllByTestId('optimizer-run-row').some((r) => r.textContent?.startsWith('Streaming evaluation'));
      let listedWhileStreaming = false;
      for (let tick = 0; tick < 200; tick += 1) {
        for (let n = 0; n < 3; n += 1) ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.updated', source: 'optimizer', payload: {} } });
        await act(() => vi.advanceTimersByTimeAsync(10));
        listedWhileStreaming ||= listed();
      }
      expect(listedWhileStreaming).toBe(true);
      // 600 events, 2 s: a handful of reads of the list, not one per event; a run's events
      // never change the catalog, which is not read again.
      expect(reads('optimizers_list') - before.list).toBeLessThanOrEqual(9);
      expect(reads('optimizers_recipes_list') - before.catalog).toBe(0);

      // The last event's answer is the one shown.
      stored = [{ ...streaming, status: 'cancelled' }, ...runs];
      ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.updated', source: 'optimizer', payload: {} } });
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(screen.getAllByTestId('optimizer-run-row-status')[0].dataset.status).toBe('cancelled');
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads the slices of an open evaluation that streams one read at a time, the last at its last cursor', async () => {
    vi.useFakeTimers();
    try {
      // The slices answer 600 ms after they are asked, far slower than the list moves.
      let cursor = 10;
      let inFlight = 0;
      let most = 0;
      const asked: number[] = [];
      const ipc = new FakeIpc((command, args) => {
        if (command === 'optimizers_list') return [run('eval_stream', 'eval', 'running', { objective: 'Streaming evaluation', cursorSeq: cursor }), ...runs];
        if (command === 'optimizers_get_state_batch') {
          asked.push(cursor);
          most = Math.max(most, (inFlight += 1));
          return new Promise((resolve) =>
            setTimeout(() => {
              inFlight -= 1;
              resolve([{ sliceId: 'eval.runtime', data: { evaluated: asked.at(-1) } }]);
            }, 600),
          );
        }
        return answers({ refused: 0 })(command, args);
      }).install();
      render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
      await act(() => vi.advanceTimersByTimeAsync(50));
      fireEvent.click(screen.getAllByTestId('optimizer-run-row')[0]);
      // 3 s of a run whose cursor moves on every event, 100 events a second.
      for (let tick = 0; tick < 300; tick += 1) {
        cursor += 1;
        ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.updated', source: 'optimizer', payload: {} } });
        await act(() => vi.advanceTimersByTimeAsync(10));
      }
      await act(() => vi.advanceTimersByTimeAsync(3000));
      expect(most).toBe(1);
      expect(asked.length).toBeLessThanOrEqual(8);
      // The last read was made once the list showed the last cursor.
      expect(asked.at(-1)).toBe(cursor);
    } finally {
      vi.useRealTimers();
    }
  });

  it('says a run cannot be stored while the store refuses its events, until it takes them again', async () => {
    const ipc = new FakeIpc(answers({ refused: 0 })).install();
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    fireEvent.click((await screen.findAllByTestId('optimizer-run-row'))[0]);
    const event = (kind: string, payload: object) => ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind, source: 'system', payload } });
    act(() => event('optimizer.run.store_failed', { optimizerRunId: 'gepa_banking77_a', message: 'commit sqlite transaction: database or disk is full' }));
    expect((await screen.findByTestId('optimizer-detail-store-failure')).textContent).toContain('database or disk is full');
    expect(screen.getAllByTestId('optimizer-run-row-store-failure')).toHaveLength(1);
    // Another run's update changes nothing; the run's own stored update clears it.
    act(() => event('optimizer.run.updated', { optimizerRunId: 'eval_1', status: 'completed', cursorSeq: 4 }));
    expect(screen.queryByTestId('optimizer-detail-store-failure')).not.toBeNull();
    act(() => event('optimizer.run.updated', { optimizerRunId: 'gepa_banking77_a', status: 'running', cursorSeq: 5 }));
    await waitFor(() => expect(screen.queryByTestId('optimizer-detail-store-failure')).toBeNull());
    expect(screen.queryByTestId('optimizer-run-row-store-failure')).toBeNull();
  });

  it('reads the plugin status every 1.5 s only while it changes, and on "optimizer:status"', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let phase = 'downloading';
      const ipc = new FakeIpc((command, args) => (command === 'plugins_list' ? [{ ...plugin, enabled: true, phase }] : answers({ refused: 0 })(command, args))).install();
      render(<OptimizersView sessionId={null} onOpenVisual={() => undefined} />);
      await screen.findByText('Downloading');
      const reads = () => ipc.calls.filter((c) => c.command === 'plugins_list').length;
      const first = reads();
      await vi.advanceTimersByTimeAsync(1500);
      expect(reads()).toBe(first + 1);
      phase = 'installed';
      await vi.advanceTimersByTimeAsync(1500);
      await screen.findByText('Installed');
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

describe('what the optimizers view tells', () => {
  const failed = run('sft_hosted_1', 'sft', 'failed', {
    objective: 'Hosted SFT fixture',
    error: { message: 'recipe process exited with status 1' },
    finishedAt: '2026-12-17T22:44:50.5625632',
  });
  const diagnostic = { schemaVersion: 'optimizer_event.v1', type: 'optimizer.recipe.diagnostic', sequenceNumber: 3, occurredAt: '2026-12-17T22:44:49Z', optimizerRunId: 'sft_hosted_1', algorithmId: 'sft', level: 'error', delta: { status: 'failed' }, error: { message: 'KeyError: OPENAI_API_KEY', stderrTail: 'KeyError: OPENAI_API_KEY', logPath: null }, raw: {} };
  const ended = { ...diagnostic, type: 'optimizer.run.failed', sequenceNumber: 4, error: { message: 'recipe process exited with status 1' } };

  it('why a run failed, in its row and its detail, and what each unavailable recipe misses', async () => {
    const catalog = [
      { id: 'r.reason', title: 'With a reason', availability: 'unavailable', availabilityReason: 'ORVEX_BANKING77_GEPA_COOKBOOK_ROOT is not configured' },
      { id: 'r.needs', title: 'With prerequisites', availability: 'unavailable', availabilityReason: null, prerequisites: ['OPTIMIZERS_BETA_SERVICE_TOKEN', 'Craftax gold binary'] },
      { id: 'r.bare', title: 'Bare', availability: 'unavailable' },
      { id: 'r.ok', title: 'Available', availability: 'available', availabilityReason: null },
    ];
    const ipc = new FakeIpc((command, args) => {
      if (command === 'optimizers_list') return [failed, runs[0]];
      if (command === 'optimizers_recipes_list') return catalog;
      if (command === 'optimizers_events_after') return [diagnostic, ended];
      return answers({ refused: 0 })(command, args);
    }).install();
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    const reasons = await screen.findAllByTestId('optimizer-recipe-reason');
    expect(reasons.map((r) => r.textContent)).toEqual([
      ' · ORVEX_BANKING77_GEPA_COOKBOOK_ROOT is not configured',
      ' · Needs OPTIMIZERS_BETA_SERVICE_TOKEN, Craftax gold binary',
      ' · Unavailable on this machine',
    ]);

    const row = (await screen.findAllByTestId('optimizer-run-row'))[0];
    expect(row.textContent).toBe('Hosted SFT fixture · SFT · Failed · Local · recipe process exited with status 1');
    fireEvent.click(row);
    const note = await screen.findByTestId('optimizer-detail-failure');
    expect(screen.getByTestId('optimizer-detail-failure-reason').textContent).toBe('recipe process exited with status 1');
    await waitFor(() => expect(note.textContent).toContain('KeyError: OPENAI_API_KEY'));
    expect(callsOf(ipc, 'optimizers_events_after')).toEqual([{ optimizerRunId: 'sft_hosted_1', afterSeq: 0, limit: 100 }]);
    // Words a person reads: no raw status, no raw time.
    const detail = screen.getByTestId('optimizer-run-detail').textContent!;
    expect(detail).not.toMatch(/\d{4}-\d\d-\d\dT/);
    expect(detail).toMatch(/Ended\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
    expect(detail).toContain('$0.50 spent · 1 prompt tokens · 2 completion tokens · 3 rollouts');
  });

  it('no error line once what failed has succeeded: a reload, then an action', async () => {
    let listing = 0;
    let refreshing = 0;
    new FakeIpc((command, args) => {
      if (command === 'optimizers_list' && listing++ === 0) throw { code: 'internal', message: 'database is locked', detail: '' };
      if (command === 'optimizers_refresh' && refreshing++ === 0) throw { code: 'internal', message: 'refresh refused', detail: '' };
      return answers({ refused: 0 })(command, args);
    }).install();
    const ipc = window.__orvexIpc as FakeIpc;
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('database is locked'));
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.updated', source: 'optimizer', payload: {} } });
    await screen.findAllByTestId('optimizer-run-row');
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());

    fireEvent.click(screen.getAllByTestId('optimizer-run-row')[0]);
    fireEvent.click(await screen.findByText('Refresh'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('refresh refused'));
    fireEvent.click(screen.getByText('Refresh'));
    await waitFor(() => expect(callsOf(ipc, 'optimizers_refresh')).toHaveLength(2));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });

  it('a start rejected in the conversation, told when the user comes back to the view', async () => {
    let reject: (error: unknown) => void = () => undefined;
    const ipc = new FakeIpc((command, args) => {
      if (command === 'optimizers_recipe_start') return new Promise((_, no) => (reject = no));
      return answers({ refused: 0 })(command, args);
    }).install();
    const first = render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    fireEvent.click(await screen.findByText('Start in conversation'));
    await waitFor(() => expect(screen.getByTestId('recipe-start-outcome').getAttribute('data-state')).toBe('waiting'));
    // The user goes to the conversation, where the card waits, and rejects it there.
    first.unmount();
    await act(async () => reject({ code: 'internal', message: 'approval rejected', detail: '' }));
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    const told = await screen.findByTestId('recipe-start-outcome');
    expect(told.getAttribute('data-state')).toBe('rejected');
    expect(told.textContent).toBe('The start of Banking77 GEPA · bounded smoke was rejected in the conversation; nothing was started');
    expect(callsOf(ipc, 'optimizers_recipe_start')).toHaveLength(1);
    // The next action makes it old news.
    fireEvent.click(screen.getByText('Sync cloud runs'));
    await waitFor(() => expect(screen.queryByTestId('recipe-start-outcome')).toBeNull());
  });
});

describe('the optimizer cards, told truly', () => {
  const installed = { ...plugin, enabled: true, phase: 'stopped', installedVersion: '0.2.14', selectedVersion: '0.2.14' };
  const changed = 'optimizer sidecar `0.2.14` runtime was changed after installation; install it again to repair it';

  it('a failed plugin start shows why on the card, with the action that mends it, until an action succeeds', async () => {
    let starts = 0;
    const ipc = new FakeIpc((command, args) => {
      if (command === 'plugins_list') return [installed];
      if (command === 'plugins_manage' && (args as { operation: string }).operation === 'start' && starts++ === 0) throw { code: 'internal', message: changed, detail: '' };
      if (command === 'plugins_manage') return { result: 'ok' };
      return answers({ refused: 0 })(command, args);
    }).install();
    const first = render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    fireEvent.click(await screen.findByTestId('plugin-start'));
    const failure = await screen.findByTestId('optimizer-plugin-failure');
    expect(failure.textContent).toContain(`Start failed: ${changed}`);
    // The card is where it is told, not a line above the view that the next action would take away.
    expect(screen.getAllByRole('alert')).toEqual([failure]);

    // The user answered the approval in the conversation and comes back: the card still says it.
    first.unmount();
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    fireEvent.click(await screen.findByTestId('optimizer-plugin-repair'));
    expect(screen.getByTestId('optimizer-plugin-repair').textContent).toBe('Install again');
    await waitFor(() => expect(callsOf(ipc, 'plugins_manage').at(-1)).toEqual({ operation: 'install', pluginId: 'optimizers', version: null, sessionId: 'chat-1' }));
    await waitFor(() => expect(screen.queryByTestId('optimizer-plugin-failure')).toBeNull());

    // A failure that names no repair is told without one.
    ipc.calls.length = 0;
    lastPluginFailure.set({ operation: 'stop', message: 'refusing to stop Optimizers while 1 run(s) are active' });
    expect((await screen.findByTestId('optimizer-plugin-failure')).textContent).toBe('Stop failed: refusing to stop Optimizers while 1 run(s) are active');
    expect(screen.queryByTestId('optimizer-plugin-repair')).toBeNull();
  });

  it('a started run\'s line says how the run ended, also when the listing does not show it', async () => {
    let status = 'running';
    const started = () => run('gepa_new', 'gepa', status, status === 'failed' ? { error: { message: 'the selected GEPA recipe requires OPENAI_API_KEY' } } : {});
    let listed = true;
    const ipc = new FakeIpc((command, args) => {
      if (command === 'optimizers_recipe_start') return run('gepa_new', 'gepa', 'queued');
      if (command === 'optimizers_list') return listed ? [...runs, started()] : runs;
      if (command === 'optimizers_get') return started();
      return answers({ refused: 0 })(command, args);
    }).install();
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    fireEvent.click(await screen.findByText('Start in conversation'));
    const line = () => screen.getByTestId('recipe-start-outcome');
    await waitFor(() => expect(line().textContent).toBe('Started Banking77 GEPA · bounded smoke as gepa_new'));

    status = 'failed';
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'optimizer.run.failed', source: 'optimizer', payload: {} } });
    await waitFor(() => expect(line().textContent).toBe('Banking77 GEPA · bounded smoke (gepa_new) failed: the selected GEPA recipe requires OPENAI_API_KEY'));
    expect(line().getAttribute('role')).toBe('alert');

    // A filter that hides the run: its record is read on its own.
    status = 'completed';
    listed = false;
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'paused' } });
    await waitFor(() => expect(line().textContent).toBe('Banking77 GEPA · bounded smoke (gepa_new) completed'));
    expect(callsOf(ipc, 'optimizers_get')).toContainEqual({ optimizerRunId: 'gepa_new' });
    expect(viewCallProblems(ipc.calls)).toEqual([]);
  });

  it('reads the catalog again when the plugin\'s phase changes, without leaving the view', async () => {
    let phase = 'verifying';
    const evalRow = (availability: string) => ({
      id: 'eval.fixture.policy-smoke.v1',
      title: 'Fixture policy eval · smoke',
      algorithmId: 'eval',
      availability,
      availabilityReason: availability === 'available' ? null : 'the local Optimizers runtime is not installed',
    });
    const ipc = new FakeIpc((command, args) => {
      if (command === 'plugins_list') return [{ ...installed, phase }];
      if (command === 'optimizers_recipes_list') return [evalRow(phase === 'verifying' ? 'unavailable' : 'available')];
      return answers({ refused: 0 })(command, args);
    }).install();
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} />);
    await waitFor(() => expect(screen.getByTestId('optimizer-recipe').getAttribute('data-availability')).toBe('unavailable'));
    const catalogReads = callsOf(ipc, 'optimizers_recipes_list').length;
    phase = 'installed';
    ipc.deliver('optimizer:status', { phase: 'installed' });
    await waitFor(() => expect(screen.getByTestId('optimizer-recipe').getAttribute('data-availability')).toBe('available'));
    expect(callsOf(ipc, 'optimizers_recipes_list').length).toBe(catalogReads + 1);
    expect(screen.getByTestId('optimizer-recipes').textContent).not.toContain('runtime is not installed');
  });

  it('an evaluation recipe is not started from the view: its row says where it starts and asks the agent', async () => {
    const catalog = [
      { id: 'eval.craftax.code-policy.smoke.v1', title: 'Craftax code-policy eval · smoke', algorithmId: 'eval', availability: 'available', availabilityReason: null },
      recipes[0],
    ];
    new FakeIpc((command, args) => (command === 'optimizers_recipes_list' ? catalog : answers({ refused: 0 })(command, args))).install();
    const prompts: string[] = [];
    render(<OptimizersView sessionId="chat-1" onOpenVisual={() => undefined} onStartConversation={(p) => prompts.push(p)} />);
    const [evalRow, gepaRow] = await screen.findAllByTestId('optimizer-recipe');
    expect(evalRow.querySelector('[data-testid^="recipe-start-"]')).toBeNull();
    expect(evalRow.textContent).toContain('Craftax code-policy eval · smoke');
    expect(screen.getByTestId('optimizer-recipe-where').textContent).toContain('the agent stages the policy candidates');
    expect(gepaRow.querySelector('[data-testid="recipe-start-gepa.banking77.smoke.v1"]')).not.toBeNull();
    fireEvent.click(evalRow.querySelector('button')!);
    expect(prompts).toHaveLength(1);
    expect(prompts[0]).toMatch(/^Stage the policy candidates .* start the evaluation recipe eval\.craftax\.code-policy\.smoke\.v1 \(Craftax code-policy eval · smoke\) with their candidate set/);
  });
});
