// The Optimizers view's rules: the listing filter, which controls a run offers, how a run is
// refreshed, which cloud runs a sync reconciles, how a recipe is started in a conversation, a
// start refused because the optimizer plugin is not ready, and the plugin card's actions.
import { errorText, isAppError } from '../bridge/errors';
import type {
  OptimizerQuery,
  OptimizerReconcileRequest,
  OptimizerRecipeEntry,
  OptimizerRecipeRunRequest,
  OptimizerResourceRef,
  OptimizerRunRecord,
} from '../bridge/optimizerRecords';
import type { AppEvent, JsonValue, PluginStatus } from '../generated/commands';
import { isTerminalStatus } from './runReplay';

export const ALL = 'all';
export const STATUS_FILTERS = [ALL, 'queued', 'running', 'paused', 'completed', 'failed', 'cancelled', 'interrupted', 'succeeded'];
export const SOURCE_FILTERS = [ALL, 'local', 'cloud', 'hosted'];
export const EVAL_SLICES = ['eval.scorecard', 'eval.evidence', 'eval.runtime'];
export const FINE_TUNING_FIXTURE = 'sft.hosted.fixture.v1';
export const PLUGIN_ID = 'optimizers';
export const PLUGIN_POLL_MS = 1500;
export const CLOUD_SYNC_LIMIT = 20;

export interface RunFilters {
  search: string;
  status: string;
  algorithmId: string;
  source: string;
}

export function reloadsOptimizers(event: Pick<AppEvent, 'kind'>): boolean {
  return typeof event.kind === 'string' && event.kind.startsWith('optimizer.');
}

/**
 * A run whose events the store refused ("optimizer.run.store_failed": a full disk, say), with the
 * store's words; null for any other event.
 */
export function storeFailure(event: Pick<AppEvent, 'kind' | 'payload'>): { runId: string; message: string } | null {
  if (event.kind !== 'optimizer.run.store_failed') return null;
  const payload = event.payload as { optimizerRunId?: unknown; message?: unknown } | null;
  if (typeof payload?.optimizerRunId !== 'string') return null;
  return { runId: payload.optimizerRunId, message: typeof payload.message === 'string' ? payload.message : 'the store refused the run\'s events' };
}

/** The run whose stored update the event tells ("optimizer.run.updated"): the store takes its events again. */
export function updatedRun(event: Pick<AppEvent, 'kind' | 'payload'>): string | null {
  if (event.kind !== 'optimizer.run.updated') return null;
  const id = (event.payload as { optimizerRunId?: unknown } | null)?.optimizerRunId;
  return typeof id === 'string' ? id : null;
}

/**
 * Whether the event may change the recipe catalog or the algorithms: an optimizer event that is
 * not a run's. A run's events (a streaming run sends many a second) change neither, and reading
 * the catalog asks the optimizer runtime.
 */
export function reloadsCatalog(event: Pick<AppEvent, 'kind'>): boolean {
  return reloadsOptimizers(event) && !(event.kind as string).startsWith('optimizer.run.');
}

/** The listing query: a filter set to "all" (or an empty search) is left out. */
export function runQuery(filters: RunFilters): Partial<OptimizerQuery> {
  const query: Partial<OptimizerQuery> = {};
  if (filters.search) query.search = filters.search;
  if (filters.status !== ALL) query.status = filters.status;
  if (filters.algorithmId !== ALL) query.algorithmId = filters.algorithmId;
  if (filters.source !== ALL) query.source = filters.source;
  return query;
}

export interface RunControls {
  pause: boolean;
  resume: boolean;
  cancel: boolean;
}

/** The controls a run offers: each needs its capability, and the status it applies to. */
export function runControls(run: Pick<OptimizerRunRecord, 'capabilities' | 'status'>): RunControls {
  const caps = run.capabilities ?? {};
  return {
    pause: caps.pause === true && run.status === 'running',
    resume: caps.resume === true && run.status === 'paused',
    cancel: caps.cancel === true && !isTerminalStatus(run.status),
  };
}

/** How "Refresh" reaches a run: a cloud run is reconciled with the cloud service, any other refreshed. */
export function refreshCall(run: Pick<OptimizerRunRecord, 'id' | 'source'>): { command: 'reconcile'; request: OptimizerReconcileRequest } | { command: 'refresh'; runId: string } {
  return run.source === 'cloud' ? { command: 'reconcile', request: { optimizerRunId: run.id, openVisual: false } } : { command: 'refresh', runId: run.id };
}

/** The reconcile request of every listed cloud run that names itself by "run_id", else "id". */
export function cloudSyncRequests(listed: JsonValue[]): OptimizerReconcileRequest[] {
  const out: OptimizerReconcileRequest[] = [];
  for (const entry of listed) {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) continue;
    const id = typeof entry.run_id === 'string' ? entry.run_id : typeof entry.id === 'string' ? entry.id : null;
    if (id) out.push({ optimizerRunId: id, afterSeq: 0, openVisual: false });
  }
  return out;
}

/** The run's live visual: its first visual reference of kind "visual". */
export function liveVisualRef(run: Pick<OptimizerRunRecord, 'visualRefs'>): OptimizerResourceRef | null {
  return (run.visualRefs ?? []).find((ref) => ref.kind === 'visual') ?? null;
}

export function isAvailable(recipe: OptimizerRecipeEntry): boolean {
  return recipe.availability === 'available';
}

/**
 * Why a recipe cannot start now, as the catalog knows it: the entry's reason (the variable, file
 * or service it misses), else what its prerequisites name.
 */
export function unavailableReason(recipe: OptimizerRecipeEntry): string | null {
  if (isAvailable(recipe)) return null;
  if (typeof recipe.availabilityReason === 'string' && recipe.availabilityReason.trim()) return recipe.availabilityReason.trim();
  const needs = Array.isArray(recipe.prerequisites) ? recipe.prerequisites.filter((p): p is string => typeof p === 'string' && p.trim() !== '') : [];
  return needs.length ? `Needs ${needs.join(', ')}` : 'Unavailable on this machine';
}

export const NEEDS_CONVERSATION = 'Open a conversation first: the run asks its approvals there';

/**
 * Whether the page can start the recipe itself. An evaluation recipe scores a staged set of
 * policy candidates, and only the agent stages one (from files of its workspace), so it starts
 * from a conversation, never from this view.
 */
export function startsFromPage(recipe: Pick<OptimizerRecipeEntry, 'id' | 'algorithmId'>): boolean {
  return recipe.algorithmId !== 'eval' && !recipe.id.startsWith('eval.');
}

export const EVAL_STARTS_WITH_AGENT = 'Starts in a conversation: the agent stages the policy candidates to score, then starts it with them';

/** "Start in conversation": the recipe started for the conversation, with its visual opened. */
export function recipeStartRequest(recipe: Pick<OptimizerRecipeEntry, 'id'>, sessionId: string | null): OptimizerRecipeRunRequest {
  if (!sessionId) throw new Error(NEEDS_CONVERSATION);
  return { recipeId: recipe.id, sessionRef: sessionId, openVisual: true };
}

/** The prompt a new conversation opens with when the agent is asked to start a recipe. */
export function recipePrompt(recipe: OptimizerRecipeEntry): string {
  const title = recipe.title && recipe.title !== recipe.id ? ` (${recipe.title})` : '';
  if (!startsFromPage(recipe)) {
    return `Stage the policy candidates to evaluate with the optimizer tools, then start the evaluation recipe ${recipe.id}${title} with their candidate set, show its live visual here, and report its scores when it ends.`;
  }
  return `Start the optimizer recipe ${recipe.id}${title} with the optimizer tools, show its live visual here, and report its result when it ends.`;
}

export interface PluginNotReady {
  phase: string;
  suggestedOperation: string;
}

function parseObject(text: string): Record<string, unknown> | null {
  const start = text.indexOf('{');
  if (start < 0) return null;
  try {
    const value = JSON.parse(text.slice(start)) as unknown;
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/**
 * A start refused because the optimizer plugin is not ready: the refusal carries
 * {code "plugin_not_ready", phase, suggestedOperation}, as the rejection itself, as the JSON
 * text of its message, or in its detail. Null for any other failure.
 */
export function pluginNotReady(error: unknown): PluginNotReady | null {
  const candidates: unknown[] = [error];
  if (isAppError(error)) candidates.push(parseObject(error.message), parseObject(error.detail));
  else candidates.push(parseObject(errorText(error)));
  for (const c of candidates) {
    if (typeof c !== 'object' || c === null) continue;
    const v = c as Record<string, unknown>;
    if (v.code === 'plugin_not_ready' && typeof v.suggestedOperation === 'string') {
      return { phase: typeof v.phase === 'string' ? v.phase : '', suggestedOperation: v.suggestedOperation };
    }
  }
  return null;
}

/** Phases in which the plugin is changing; its status is read again every 1.5 s while one lasts. */
export const TRANSITIONAL_PHASES = new Set(['downloading', 'verifying', 'starting', 'stopping', 'updating', 'removing']);

export function pluginsChanging(statuses: Pick<PluginStatus, 'phase'>[]): boolean {
  return statuses.some((s) => TRANSITIONAL_PHASES.has(s.phase));
}

export interface PluginAction {
  operation: string;
  label: string;
  /** Asked before the action runs, for actions that take something away. */
  confirmation: string | null;
}

const ACTIONS: Record<string, PluginAction> = {
  install: { operation: 'install', label: 'Install', confirmation: null },
  enable: { operation: 'enable', label: 'Enable', confirmation: null },
  start: { operation: 'start', label: 'Start', confirmation: null },
  stop: { operation: 'stop', label: 'Stop', confirmation: 'Stop the optimizer runtime? Runs it drives are interrupted.' },
  update: { operation: 'update', label: 'Update', confirmation: null },
  disable: { operation: 'disable', label: 'Disable', confirmation: 'Disable the Optimizers plugin? Its runtime keeps running until stopped.' },
  remove: { operation: 'remove', label: 'Remove', confirmation: 'Remove the Optimizers plugin and its installed runtime? Stored runs stay.' },
};

export function pluginAction(operation: string): PluginAction {
  return ACTIONS[operation] ?? { operation, label: operation.charAt(0).toUpperCase() + operation.slice(1), confirmation: null };
}

/** The actions the plugin card offers in a status. */
export function pluginActions(status: Pick<PluginStatus, 'phase' | 'enabled' | 'installedVersion' | 'selectedVersion'> | null): PluginAction[] {
  if (!status) return [];
  if (TRANSITIONAL_PHASES.has(status.phase)) return [];
  const ops: string[] = [];
  if (!status.enabled) ops.push('enable');
  if (!status.installedVersion || status.phase === 'not_installed' || status.phase === 'error') ops.push('install');
  else {
    if (status.phase === 'ready') ops.push('stop');
    else ops.push('start');
    if (status.selectedVersion && status.selectedVersion !== status.installedVersion) ops.push('update');
    ops.push('remove');
  }
  if (status.enabled) ops.push('disable');
  return ops.map(pluginAction);
}

/** A plugin action that failed, as the application refused it. */
export interface PluginFailure {
  operation: string;
  message: string;
}

/** The failure as the plugin card tells it. */
export function pluginFailureText(failure: PluginFailure): string {
  return `${pluginAction(failure.operation).label} failed: ${failure.message}`;
}

/**
 * The action that mends a failed plugin action, when its message names one: an installed runtime
 * that was changed, or one that cannot run offline, is installed again. Null otherwise.
 */
export function pluginRepair(failure: PluginFailure): PluginAction | null {
  if (/install it again|changed after installation|cannot start offline|missing an offline runtime/i.test(failure.message)) {
    return { operation: 'install', label: 'Install again', confirmation: null };
  }
  return null;
}

export function formatUsd(value: unknown): string {
  return typeof value === 'number' && Number.isFinite(value) ? `$${value.toFixed(2)}` : '—';
}
