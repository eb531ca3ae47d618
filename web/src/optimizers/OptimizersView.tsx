// The Optimizers view: the runs with their filters and controls, each failed run with why it
// failed, the algorithms, the recipe catalog with each recipe's availability and, when it cannot
// start, what it misses; starting a recipe in the open conversation (whose approvals appear
// there, and whose outcome is told here when the user comes back, until the started run ends
// and then how it ended), importing a local run, syncing cloud runs, the fine-tuning fixture,
// and the card of the optimizer plugin with its last failed action and the action that mends it.
// An evaluation recipe is started by the agent, which stages its candidates; its row says so.
// A run whose events the store refuses (a full disk) says so, in its row and its detail, until the
// store takes its events again. The runs reload on every "optimizer." event, the catalog on those that are not a run's and when
// the plugin's phase changes (an install makes recipes available); both after every action. The
// runs, the catalog and the open evaluation's slices reload each on their own, coalesced: one
// load in flight and one more behind it, a few a second at most, each answer used, so a run that
// streams events shows in the list as soon as one load has read it and its reads never pile up.
// An error line belongs to what failed and goes once that succeeds: a reload, the slices, or the
// next action.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { OptimizerAlgorithmEntry, OptimizerEventEnvelope, OptimizerRecipeEntry, OptimizerRunRecord } from '../bridge/optimizerRecords';
import type { PluginStatus } from '../generated/commands';
import { Latest } from '../page/latest';
import { ErrorLine } from '../view/common';
import { usePageEvent, useRuntimeEvents } from '../view/pageEvents';
import { useCoalescedReload } from '../view/useCoalescedReload';
import { WindowedList } from '../view/WindowedList';
import {
  ALL,
  cloudSyncRequests,
  CLOUD_SYNC_LIMIT,
  EVAL_SLICES,
  EVAL_STARTS_WITH_AGENT,
  FINE_TUNING_FIXTURE,
  isAvailable,
  liveVisualRef,
  PLUGIN_ID,
  PLUGIN_POLL_MS,
  pluginAction,
  pluginActions,
  pluginFailureText,
  pluginNotReady,
  pluginRepair,
  pluginsChanging,
  recipePrompt,
  recipeStartRequest,
  refreshCall,
  reloadsCatalog,
  reloadsOptimizers,
  runControls,
  runQuery,
  SOURCE_FILTERS,
  startsFromPage,
  STATUS_FILTERS,
  storeFailure,
  updatedRun,
  unavailableReason,
  type PluginFailure,
  type PluginNotReady,
  type RunFilters,
} from './optimizersModel';
import { lastPluginFailure } from './pluginFailure';
import { firstLine, runFailure, statusWords, usageText, words } from './present';
import { outcomeText, recipeStarts, startEnding, type StartOutcome } from './recipeStarts';
import { RunFailureNote, RunTimes, SliceBlock } from './RunParts';
import { isTerminalStatus } from './runReplay';
import { sliceView, type SliceView } from './slices';

/** How many of a failed run's newest events are read for its diagnostic. */
const DIAGNOSTIC_WINDOW = 100;

export interface OptimizersViewProps {
  /** The conversation last open: recipes start there and plugin approvals are asked there. */
  sessionId?: string | null;
  onOpenVisual: (visualId: string) => void;
  /** Opens a new conversation with the agent, starting with `prompt`. */
  onStartConversation?: ((prompt: string) => void) | null;
}

/** A failed action: its text, or a start the optimizer plugin refused with the action that clears it. */
type Failure = { error: unknown } | { refusal: PluginNotReady; retry: () => Promise<void> };

export function OptimizersView({ sessionId = null, onOpenVisual, onStartConversation = null }: OptimizersViewProps) {
  const [filters, setFilters] = useState<RunFilters>({ search: '', status: ALL, algorithmId: ALL, source: ALL });
  const [runs, setRuns] = useState<OptimizerRunRecord[]>([]);
  const [algorithms, setAlgorithms] = useState<OptimizerAlgorithmEntry[]>([]);
  const [recipes, setRecipes] = useState<OptimizerRecipeEntry[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [evalSlices, setEvalSlices] = useState<SliceView[]>([]);
  const [importPath, setImportPath] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [listError, setListError] = useState<unknown>(null);
  const [catalogError, setCatalogError] = useState<unknown>(null);
  const loadError = listError ?? catalogError;
  const [slicesError, setSlicesError] = useState<unknown>(null);
  const [detailEvents, setDetailEvents] = useState<OptimizerEventEnvelope[]>([]);
  const starts = useSyncExternalStore(recipeStarts.subscribe, recipeStarts.list);
  const pluginFailure = useSyncExternalStore(lastPluginFailure.subscribe, lastPluginFailure.get);
  // Started runs the listing does not show (a filter hides them), read one by one.
  const [startedRuns, setStartedRuns] = useState<Record<string, OptimizerRunRecord>>({});
  const [pluginRound, setPluginRound] = useState(0);
  // A start the plugin refused, kept so that it can be retried once the plugin's action ran.
  const [retryStart, setRetryStart] = useState<(() => Promise<void>) | null>(null);
  // An answer of another shape (an older application) shows as empty, not as a broken view.
  // The first list, and the list of other filters: one in flight is of the old ones, not shown.
  const runsReload = useCoalescedReload(async (wanted) => {
    try {
      const list = await bridge.optimizers.list(runQuery(filters));
      if (!wanted()) return;
      setRuns(Array.isArray(list) ? list : []);
      setListError(null);
    } catch (error) {
      if (wanted()) setListError(error);
    }
  }, [filters]);
  const catalogReload = useCoalescedReload(async (wanted) => {
    try {
      const [algos, entries] = await Promise.all([bridge.optimizers.listAlgorithms(), bridge.optimizers.listRecipes()]);
      if (!wanted()) return;
      setAlgorithms(Array.isArray(algos) ? algos : []);
      setRecipes(Array.isArray(entries) ? entries : []);
      setCatalogError(null);
    } catch (error) {
      if (wanted()) setCatalogError(error);
    }
  }, []);
  const reload = useCallback(() => {
    void runsReload.request();
    void catalogReload.request();
  }, [runsReload, catalogReload]);
  // The plugin's phase as last seen: a change (an install that ended, a runtime that stopped)
  // changes what the catalog can offer.
  const phaseSeen = useRef<string | null>(null);
  const onPluginPhase = useCallback(
    (phase: string) => {
      if (phaseSeen.current !== null && phaseSeen.current !== phase) reload();
      phaseSeen.current = phase;
    },
    [reload],
  );

  useEffect(() => {
    // A run known to have ended is not read again.
    const unlisted = starts
      .filter((o) => o.state === 'started' && o.runId && !runs.some((r) => r.id === o.runId) && !isTerminalStatus(startedRuns[o.runId]?.status))
      .map((o) => o.runId as string);
    let live = true;
    for (const runId of unlisted) {
      bridge.optimizers.get(runId).then(
        (run) => live && setStartedRuns((known) => ({ ...known, [runId]: run })),
        () => undefined,
      );
    }
    return () => {
      live = false;
    };
    // Read when the starts or the listing change; the records read are not a cause.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [starts, runs]);
  const runOf = (runId: string | undefined) => (runId ? (runs.find((r) => r.id === runId) ?? startedRuns[runId] ?? null) : null);

  // Runs whose events the store refuses, with its words, until it takes them again.
  const [storeFailures, setStoreFailures] = useState<Record<string, string>>({});
  useRuntimeEvents((event) => {
    const refused = storeFailure(event);
    const stored = updatedRun(event);
    if (refused) setStoreFailures((known) => ({ ...known, [refused.runId]: refused.message }));
    if (stored) {
      setStoreFailures((known) => {
        if (!(stored in known)) return known;
        const rest = { ...known };
        delete rest[stored];
        return rest;
      });
    }
    if (reloadsOptimizers(event)) void runsReload.request();
    if (reloadsCatalog(event)) void catalogReload.request();
  });

  const selected = runs.find((r) => r.id === selectedId) ?? null;
  const evalRun = selected?.algorithmId === 'eval' ? selected.id : null;
  const selectedCursor = Number(selected?.cursorSeq ?? 0);
  // The open evaluation's slices, read again as its cursor moves.
  useEffect(() => setEvalSlices([]), [evalRun]);
  const slicesReload = useCoalescedReload(async (wanted) => {
    if (!evalRun) return;
    try {
      const slices = await bridge.optimizers.getStateBatch(evalRun, EVAL_SLICES, null);
      if (!wanted()) return;
      setEvalSlices(Array.isArray(slices) ? slices.map(sliceView) : []);
      setSlicesError(null);
    } catch (error) {
      if (wanted()) setSlicesError(error);
    }
  }, [evalRun]);
  useEffect(() => {
    if (evalRun) void slicesReload.request();
  }, [evalRun, selectedCursor, slicesReload]);

  // A failed run's newest events, for the diagnostic that says why.
  const endedBadly = selected && runFailure(selected) ? selected.id : null;
  useEffect(() => {
    setDetailEvents([]);
    if (!endedBadly) return;
    let live = true;
    const after = Math.max(0, selectedCursor - DIAGNOSTIC_WINDOW);
    bridge.optimizers.eventsAfter(endedBadly, after, DIAGNOSTIC_WINDOW).then(
      (events) => live && setDetailEvents(Array.isArray(events) ? events : []),
      () => undefined,
    );
    return () => {
      live = false;
    };
    // The events are read again when the run's cursor moves.
  }, [endedBadly, selectedCursor]);
  const detailFailure = useMemo(() => (selected ? runFailure(selected, detailEvents) : null), [selected, detailEvents]);
  const algorithmTitle = (id: string) => algorithms.find((a) => a.id === id)?.title ?? words(id);
  const waitingStarts = new Set(starts.filter((o) => o.state === 'waiting').map((o) => o.recipeId));

  /** Runs an action, shows what it failed with, and reloads. */
  const act = async (name: string, work: () => Promise<unknown>, retry?: () => Promise<void>) => {
    setBusy(name);
    setNotice(null);
    setFailure(null);
    recipeStarts.clearSettled();
    try {
      await work();
      if (retry) setRetryStart(null);
    } catch (error) {
      setNotice(null);
      const refusal = retry ? pluginNotReady(error) : null;
      setFailure(refusal && retry ? { refusal, retry } : { error });
      if (refusal && retry) setRetryStart(() => retry);
    } finally {
      setBusy(null);
      reload();
    }
  };

  /**
   * A start through the page's record of starts, which tells its outcome even when the view was
   * left meanwhile (its approvals are answered in the conversation). A start the optimizer plugin
   * refuses is not recorded there: the view offers the plugin action that clears it.
   */
  const startThrough = async (recipeId: string, title: string, begin: () => Promise<OptimizerRunRecord>) => {
    try {
      const run = await recipeStarts.run(recipeId, title, begin, (error) => !pluginNotReady(error));
      setSelectedId(run.id);
    } catch (error) {
      if (pluginNotReady(error)) throw error;
    }
  };

  const startRecipe = (recipe: OptimizerRecipeEntry) => {
    const start = () =>
      act(`start:${recipe.id}`, async () => {
        const request = recipeStartRequest(recipe, sessionId);
        await startThrough(recipe.id, recipe.title ?? recipe.id, () => bridge.optimizers.startRecipe(request));
      }, start);
    return start();
  };

  const startFixture = () => {
    const start = () => act('fixture', () => startThrough(FINE_TUNING_FIXTURE, 'the fine-tuning fixture', () => bridge.optimizers.startRecipe({ recipeId: FINE_TUNING_FIXTURE, openVisual: true })), start);
    return start();
  };

  // A failed plugin action is told on the plugin's card, with the action that mends it.
  const runPluginAction = (operation: string) =>
    act(`plugin:${operation}`, async () => {
      try {
        await bridge.plugins.manage(operation, PLUGIN_ID, null, sessionId);
        lastPluginFailure.set(null);
      } catch (error) {
        lastPluginFailure.set({ operation, message: errorText(error) });
      } finally {
        setPluginRound((n) => n + 1);
      }
    });

  const openVisual = (run: OptimizerRunRecord) =>
    act('visual', async () => {
      const opened = await bridge.optimizers.openVisual(run.id);
      const ref = liveVisualRef(opened);
      if (!ref) throw new Error(`Run ${run.id} has no visual`);
      onOpenVisual(ref.id);
    });

  const refresh = (run: OptimizerRunRecord) =>
    act('refresh', () => {
      const how = refreshCall(run);
      return how.command === 'reconcile' ? bridge.optimizers.reconcileCloud(how.request) : bridge.optimizers.refresh(how.runId);
    });

  const syncCloud = () =>
    act('sync', async () => {
      const requests = cloudSyncRequests(await bridge.optimizers.listCloud(null, null, CLOUD_SYNC_LIMIT));
      for (const request of requests) await bridge.optimizers.reconcileCloud(request);
      setNotice(`Synced ${requests.length} cloud run${requests.length === 1 ? '' : 's'}`);
    });

  const importLocal = () =>
    act('import', async () => {
      const run = await bridge.optimizers.importLocal({ path: importPath.trim(), openVisual: true });
      setImportPath('');
      setSelectedId(run.id);
    });

  const setFilter = (key: keyof RunFilters) => (value: string) => setFilters((f) => ({ ...f, [key]: value }));
  const controls = selected ? runControls(selected) : null;

  return (
    <div className="optimizers-view" data-testid="optimizers-view">
      {failure && 'error' in failure && <ErrorLine error={failure.error} />}
      {loadError !== null && <ErrorLine error={loadError} />}
      {starts.map((o) => (
        <StartLine key={o.recipeId} outcome={o} run={runOf(o.runId)} />
      ))}
      {failure && 'refusal' in failure && (
        <p className="error" role="alert" data-testid="plugin-not-ready">
          The optimizer plugin is not ready ({failure.refusal.phase || 'unknown'}).{' '}
          <button disabled={busy !== null} onClick={() => void runPluginAction(failure.refusal.suggestedOperation)} data-testid="plugin-not-ready-action">
            {pluginAction(failure.refusal.suggestedOperation).label} the plugin
          </button>{' '}
          <button disabled={busy !== null} onClick={() => void failure.retry()}>
            Retry
          </button>
        </p>
      )}
      {retryStart && !(failure && 'refusal' in failure) && (
        <p className="muted" data-testid="retry-start">
          The refused start can be tried again now.{' '}
          <button disabled={busy !== null} onClick={() => void retryStart()}>
            Retry
          </button>
        </p>
      )}
      {notice && <p className="muted" role="status">{notice}</p>}
      <PluginCard sessionId={sessionId} round={pluginRound} busy={busy} failure={pluginFailure} onAction={(op) => void runPluginAction(op)} onPhase={onPluginPhase} />
      <div className="optimizers-columns">
        <section className="panel">
          <h3>Runs</h3>
          <div className="filters">
            <input placeholder="Search runs" value={filters.search} onChange={(e) => setFilter('search')(e.target.value)} aria-label="Search runs" />
            <Select label="Status" value={filters.status} options={STATUS_FILTERS} onChange={setFilter('status')} />
            <Select label="Algorithm" value={filters.algorithmId} options={[ALL, ...algorithms.map((a) => a.id)]} onChange={setFilter('algorithmId')} named={(id) => (id === ALL ? 'All' : algorithmTitle(id))} />
            <Select label="Source" value={filters.source} options={SOURCE_FILTERS} onChange={setFilter('source')} />
          </div>
          <WindowedList
            testId="optimizer-runs"
            items={runs}
            height={Math.min(360, 28 * Math.max(3, runs.length))}
            render={(r) => {
              const ended = runFailure(r);
              return (
                <button className={`row-button${r.id === selectedId ? ' active' : ''}`} onClick={() => setSelectedId(r.id)} data-testid="optimizer-run-row" data-run-id={r.id} title={ended?.reason}>
                  {r.objective ?? r.id} · {algorithmTitle(r.algorithmId)} ·{' '}
                  <span data-testid="optimizer-run-row-status" data-status={r.status}>
                    {statusWords(r.status)}
                  </span>{' '}
                  · {words(r.source)}
                  {ended && (
                    <span className="optimizer-run-row-reason" data-testid="optimizer-run-row-reason">
                      {' '}
                      · {firstLine(ended.reason, 120)}
                    </span>
                  )}
                  {storeFailures[r.id] !== undefined && (
                    <span className="optimizer-run-row-reason" data-testid="optimizer-run-row-store-failure">
                      {' '}
                      · Nothing can be stored
                    </span>
                  )}
                </button>
              );
            }}
          />
          <div className="actions">
            <button disabled={busy !== null} onClick={() => void syncCloud()}>
              Sync cloud runs
            </button>
            <button disabled={busy !== null} onClick={() => void startFixture()} data-testid="optimizer-fixture-start">
              Start fine-tuning fixture
            </button>
          </div>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (importPath.trim()) void importLocal();
            }}
          >
            <input placeholder="Run folder or events file" value={importPath} onChange={(e) => setImportPath(e.target.value)} aria-label="Import path" />
            <button type="submit" disabled={busy !== null || !importPath.trim()}>
              Import
            </button>
          </form>
        </section>
        {selected && controls && (
          <section className="panel" data-testid="optimizer-run-detail">
            <h3>{selected.objective ?? selected.id}</h3>
            <dl className="facts">
              <dt>Run</dt>
              <dd>{selected.id}</dd>
              <dt>Status</dt>
              <dd data-testid="optimizer-detail-status" data-status={selected.status}>
                {statusWords(selected.status)}
              </dd>
              <dt>Algorithm</dt>
              <dd>{algorithmTitle(selected.algorithmId)}</dd>
              <dt>Source</dt>
              <dd>{words(selected.source)}</dd>
              <RunTimes run={selected} />
              <dt>Events</dt>
              <dd>{Number(selected.cursorSeq ?? 0).toLocaleString('en-US')}</dd>
              <dt>Usage</dt>
              <dd>{usageText(selected.usage) ?? 'No usage reported yet'}</dd>
            </dl>
            {detailFailure && <RunFailureNote failure={detailFailure} status={selected.status} testId="optimizer-detail-failure" />}
            {storeFailures[selected.id] !== undefined && (
              <p className="error" role="alert" data-testid="optimizer-detail-store-failure">
                Nothing of this run can be stored now, so what it shows may be behind: {firstLine(storeFailures[selected.id], 300)}
              </p>
            )}
            <div className="actions">
              <button disabled={busy !== null} onClick={() => void refresh(selected)}>
                Refresh
              </button>
              {controls.pause && (
                <button disabled={busy !== null} onClick={() => void act('pause', () => bridge.optimizers.pause(selected.id))}>
                  Pause
                </button>
              )}
              {controls.resume && (
                <button disabled={busy !== null} onClick={() => void act('resume', () => bridge.optimizers.resume(selected.id))}>
                  Resume
                </button>
              )}
              {controls.cancel && (
                <button disabled={busy !== null} onClick={() => void act('cancel', () => bridge.optimizers.cancel(selected.id))} data-testid="optimizer-run-cancel">
                  Cancel
                </button>
              )}
              <button disabled={busy !== null} onClick={() => void openVisual(selected)} data-testid="optimizer-open-visual">
                Open visual
              </button>
            </div>
            {slicesError !== null && <ErrorLine error={slicesError} />}
            {evalSlices.map((view) => (
              <SliceBlock key={view.sliceId} view={view} />
            ))}
          </section>
        )}
      </div>
      <section className="panel">
        <h3>Recipes</h3>
        <ul className="recipes" data-testid="optimizer-recipes">
          {recipes.map((recipe) => (
            <li key={recipe.id} data-testid="optimizer-recipe" data-recipe-id={recipe.id} data-availability={recipe.availability ?? 'unknown'}>
              <strong>{recipe.title ?? recipe.id}</strong> {recipe.title && recipe.title !== recipe.id && <span className="muted">{recipe.id}</span>} ·{' '}
              {statusWords(recipe.availability)}
              {!isAvailable(recipe) && (
                <span className="muted" data-testid="optimizer-recipe-reason">
                  {' '}
                  · {unavailableReason(recipe)}
                </span>
              )}
              {isAvailable(recipe) && !startsFromPage(recipe) && (
                <>
                  <span className="muted" data-testid="optimizer-recipe-where">
                    {' '}
                    · {EVAL_STARTS_WITH_AGENT}
                  </span>
                  {onStartConversation && (
                    <>
                      {' '}
                      <button onClick={() => onStartConversation(recipePrompt(recipe))}>Ask the agent</button>
                    </>
                  )}
                </>
              )}
              {isAvailable(recipe) && startsFromPage(recipe) && (
                <>
                  {' '}
                  <button
                    disabled={busy !== null || !sessionId || waitingStarts.has(recipe.id)}
                    title={sessionId ? undefined : 'Open a conversation first'}
                    onClick={() => void startRecipe(recipe)}
                    data-testid={`recipe-start-${recipe.id}`}
                  >
                    Start in conversation
                  </button>
                  {onStartConversation && <button onClick={() => onStartConversation(recipePrompt(recipe))}>Ask the agent</button>}
                </>
              )}
            </li>
          ))}
        </ul>
        {!sessionId && <p className="muted">Starting a recipe needs a conversation: open one first.</p>}
        <h3>Algorithms</h3>
        <ul data-testid="optimizer-algorithms">
          {algorithms.map((a) => (
            <li key={a.id}>
              {a.title ?? a.id} · {statusWords(a.availability)}
              {a.availability !== 'available' && typeof a.availabilityReason === 'string' && a.availabilityReason ? <span className="muted"> · {a.availabilityReason}</span> : null}
              {a.description ? <span className="muted"> · {a.description}</span> : null}
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}

function Select({ label, value, options, onChange, named = words }: { label: string; value: string; options: string[]; onChange: (value: string) => void; named?: (option: string) => string }) {
  return (
    <label>
      {label}{' '}
      <select value={value} onChange={(e) => onChange(e.target.value)} aria-label={label}>
        {options.map((o) => (
          <option key={o} value={o}>
            {named(o)}
          </option>
        ))}
      </select>
    </label>
  );
}

/**
 * How a recipe start the page made ended, or that it waits for the conversation's approvals; a
 * started run's line says how the run ended once it has.
 */
function StartLine({ outcome, run }: { outcome: StartOutcome; run: OptimizerRunRecord | null }) {
  const ending = startEnding(outcome, run);
  const bad = ending ? ending.bad : outcome.state === 'rejected' || outcome.state === 'expired' || outcome.state === 'failed';
  return (
    <p className={bad ? 'error' : 'muted'} role={bad ? 'alert' : 'status'} data-testid="recipe-start-outcome" data-state={ending ? `ended-${run?.status}` : outcome.state}>
      {ending ? ending.text : outcomeText(outcome)}
    </p>
  );
}

/**
 * The optimizer plugin's card: its phase, version and release channel, and the actions its
 * phase allows. Its status is read on entry, after each action, every 1.5 s while a phase is
 * changing, when the window regains focus and on every "optimizer:status".
 */
function PluginCard({
  sessionId,
  round,
  busy,
  failure,
  onAction,
  onPhase,
}: {
  sessionId: string | null;
  round: number;
  busy: string | null;
  failure: PluginFailure | null;
  onAction: (operation: string) => void;
  onPhase: (phase: string) => void;
}) {
  const [statuses, setStatuses] = useState<PluginStatus[]>([]);
  const [error, setError] = useState<unknown>(null);
  const latest = useRef(new Latest());
  const load = useCallback(async () => {
    const ticket = latest.current.next();
    try {
      const list = await bridge.plugins.list();
      if (latest.current.isCurrent(ticket)) {
        setStatuses(Array.isArray(list) ? list : []);
        setError(null);
      }
    } catch (e) {
      if (latest.current.isCurrent(ticket)) setError(e);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load, round]);
  const changing = pluginsChanging(statuses);
  useEffect(() => {
    if (!changing) return;
    const id = setInterval(() => void load(), PLUGIN_POLL_MS);
    return () => clearInterval(id);
  }, [changing, load]);
  useEffect(() => {
    const onFocus = () => void load();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [load]);
  usePageEvent('optimizer:status', () => void load());

  const status = statuses.find((s) => s.pluginId === PLUGIN_ID) ?? null;
  const phase = status?.phase ?? null;
  useEffect(() => {
    if (phase !== null) onPhase(phase);
  }, [phase, onPhase]);
  const repair = failure ? pluginRepair(failure) : null;
  const act = (operation: string, confirmation: string | null) => {
    if (confirmation && !window.confirm(confirmation)) return;
    onAction(operation);
  };
  const setChannel = async (channel: string) => {
    try {
      await bridge.plugins.setReleaseChannel(PLUGIN_ID, channel);
    } catch (e) {
      setError(e);
    }
    void load();
  };
  return (
    <section className="panel plugin-card" data-testid="optimizer-plugin">
      <h3>Optimizers plugin</h3>
      <ErrorLine error={error} />
      {status ? (
        <>
          <p>
            <strong data-testid="optimizer-plugin-phase" data-phase={status.phase}>
              {statusWords(status.phase)}
            </strong>
            {pluginFacts(status).map((fact) => ` · ${fact}`)}
          </p>
          {shownDetail(status) && <p className="muted">{shownDetail(status)}</p>}
          {failure && (
            <p className="error" role="alert" data-testid="optimizer-plugin-failure">
              {pluginFailureText(failure)}
              {repair && (
                <>
                  {' '}
                  <button disabled={busy !== null} onClick={() => act(repair.operation, repair.confirmation)} data-testid="optimizer-plugin-repair">
                    {repair.label}
                  </button>
                </>
              )}
            </p>
          )}
          <div className="actions">
            {pluginActions(status).map((a) => (
              <button key={a.operation} disabled={busy !== null} onClick={() => act(a.operation, a.confirmation)} data-testid={`plugin-${a.operation}`}>
                {a.label}
              </button>
            ))}
            <label>
              Release channel{' '}
              <select value={status.releaseChannel} onChange={(e) => void setChannel(e.target.value)} aria-label="Release channel">
                <option value="official">Official</option>
                <option value="dev">Development</option>
              </select>
            </label>
          </div>
          {!sessionId && <p className="muted">Plugin actions ask their approval in the open conversation; without one the approval policy decides.</p>}
          {busy?.startsWith('plugin:') && <p className="muted">{pluginAction(busy.slice(7)).label}: waiting for the approval and the runtime…</p>}
        </>
      ) : (
        !error && <p className="muted">Reading the plugin status…</p>
      )}
    </section>
  );
}

/** The plugin's version, its runtime when that says something else than its phase, its runs. */
function pluginFacts(status: PluginStatus): string[] {
  const facts: string[] = [];
  if (status.installedVersion) facts.push(`version ${status.installedVersion}`);
  const service = status.service?.phase;
  if (service && service !== status.phase && service !== 'not_installed' && service !== 'unknown') facts.push(`runtime ${statusWords(service).toLowerCase()}`);
  const active = Number(status.service?.activeRuns ?? 0);
  if (active) facts.push(`${active} active run${active === 1 ? '' : 's'}`);
  if (!status.enabled && status.phase !== 'disabled') facts.push('disabled');
  return facts;
}

/** The status's detail, unless it only says the phase again ("… is not installed" under "Not installed"). */
function shownDetail(status: PluginStatus): string | null {
  const detail = status.detail?.trim();
  if (!detail) return null;
  return detail.toLowerCase().includes(statusWords(status.phase).toLowerCase()) ? null : detail;
}
