import { describe, expect, it } from 'vitest';

import {
  cloudSyncRequests,
  NEEDS_CONVERSATION,
  pluginActions,
  pluginNotReady,
  pluginsChanging,
  recipeStartRequest,
  refreshCall,
  runControls,
  runQuery,
} from './optimizersModel';

const all = { pause: true, resume: true, cancel: true };

describe('optimizers view rules', () => {
  it('leaves "all" filters and an empty search out of the listing query', () => {
    expect(runQuery({ search: '', status: 'all', algorithmId: 'all', source: 'all' })).toEqual({});
    expect(runQuery({ search: 'bank', status: 'running', algorithmId: 'gepa', source: 'cloud' })).toEqual({ search: 'bank', status: 'running', algorithmId: 'gepa', source: 'cloud' });
  });

  it.each([
    ['running with every capability', all, 'running', { pause: true, resume: false, cancel: true }],
    ['running without the pause capability', { ...all, pause: false }, 'running', { pause: false, resume: false, cancel: true }],
    ['paused', all, 'paused', { pause: false, resume: true, cancel: true }],
    ['paused without the resume capability', { ...all, resume: false }, 'paused', { pause: false, resume: false, cancel: true }],
    ['queued', all, 'queued', { pause: false, resume: false, cancel: true }],
    ['queued without the cancel capability', { ...all, cancel: false }, 'queued', { pause: false, resume: false, cancel: false }],
    ['completed', all, 'completed', { pause: false, resume: false, cancel: false }],
    ['succeeded', all, 'succeeded', { pause: false, resume: false, cancel: false }],
  ])('offers the controls of a run %s', (_name, capabilities, status, expected) => {
    expect(runControls({ capabilities, status })).toEqual(expected);
  });

  it('reconciles a cloud run on refresh and refreshes any other', () => {
    expect(refreshCall({ id: 'r1', source: 'cloud' })).toEqual({ command: 'reconcile', request: { optimizerRunId: 'r1', openVisual: false } });
    expect(refreshCall({ id: 'r2', source: 'local' })).toEqual({ command: 'refresh', runId: 'r2' });
  });

  it('syncs each listed cloud run by "run_id", else "id"', () => {
    expect(cloudSyncRequests([{ run_id: 'a', id: 'ignored' }, { id: 'b' }, { run_id: 5, id: 'c' }, { name: 'none' }, 'text', null])).toEqual([
      { optimizerRunId: 'a', afterSeq: 0, openVisual: false },
      { optimizerRunId: 'b', afterSeq: 0, openVisual: false },
      { optimizerRunId: 'c', afterSeq: 0, openVisual: false },
    ]);
  });

  it('starts a recipe only in a conversation', () => {
    expect(recipeStartRequest({ id: 'gepa.banking77.smoke.v1' }, 'chat-1')).toEqual({ recipeId: 'gepa.banking77.smoke.v1', sessionRef: 'chat-1', openVisual: true });
    expect(() => recipeStartRequest({ id: 'gepa.banking77.smoke.v1' }, null)).toThrow(NEEDS_CONVERSATION);
  });

  const refusal = { code: 'plugin_not_ready', phase: 'disabled', pluginId: 'optimizers', suggestedOperation: 'enable' };
  it.each([
    ['an AppError whose message is the refusal', { code: 'internal', message: JSON.stringify(refusal), detail: '' }, { phase: 'disabled', suggestedOperation: 'enable' }],
    ['the refusal object itself', { ...refusal, phase: 'stopped', suggestedOperation: 'start' }, { phase: 'stopped', suggestedOperation: 'start' }],
    ['a plain text holding it', `start refused: ${JSON.stringify({ ...refusal, suggestedOperation: 'install' })}`, { phase: 'disabled', suggestedOperation: 'install' }],
    ['another failure', { code: 'internal', message: 'unknown optimizer recipe: x', detail: '' }, null],
    ['another coded object', { code: 'unauthorized', message: '{"code":"other"}', detail: '' }, null],
  ])('recognises a start refused for the plugin: %s', (_name, error, expected) => {
    expect(pluginNotReady(error)).toEqual(expected);
  });

  const status = (phase: string, over: Record<string, unknown> = {}) => ({ phase, enabled: true, installedVersion: '0.2.14', selectedVersion: '0.2.14', ...over });
  it.each([
    ['not installed', status('not_installed', { installedVersion: undefined }), ['install', 'disable']],
    ['disabled', status('disabled', { enabled: false, installedVersion: undefined }), ['enable', 'install']],
    ['installed and stopped', status('stopped'), ['start', 'remove', 'disable']],
    ['ready with a newer version selected', status('ready', { selectedVersion: '0.2.15' }), ['stop', 'update', 'remove', 'disable']],
    ['downloading', status('downloading'), []],
  ])('offers the plugin actions when %s', (_name, s, expected) => {
    expect(pluginActions(s).map((a) => a.operation)).toEqual(expected);
  });

  it('asks before the actions that take something away', () => {
    const ready = pluginActions(status('ready'));
    expect(ready.filter((a) => a.confirmation).map((a) => a.operation)).toEqual(['stop', 'remove', 'disable']);
    expect(ready.filter((a) => !a.confirmation).map((a) => a.operation)).toEqual([]);
    expect(pluginActions(status('stopped')).find((a) => a.operation === 'start')?.confirmation).toBeNull();
  });

  it('polls the plugin statuses only while a phase is changing', () => {
    expect(pluginsChanging([{ phase: 'ready' }, { phase: 'stopped' }])).toBe(false);
    for (const phase of ['downloading', 'verifying', 'starting', 'stopping', 'updating', 'removing']) expect(pluginsChanging([{ phase: 'ready' }, { phase }])).toBe(true);
  });
});
