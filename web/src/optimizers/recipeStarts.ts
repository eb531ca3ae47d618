// The recipe starts the page made, and how each ended. A start waits for its approvals, which the
// user answers in the conversation, away from the Optimizers view; its outcome is kept here, for
// the life of the page, so that the view tells it when the user comes back: started, rejected in
// the conversation, expired, or failed with its reason.
import { errorText } from '../bridge/errors';
import type { OptimizerRunRecord } from '../bridge/optimizerRecords';
import { firstLine, runFailure, statusWords } from './present';
import { isTerminalStatus } from './runReplay';

export type StartState = 'waiting' | 'started' | 'rejected' | 'expired' | 'failed';

export interface StartOutcome {
  recipeId: string;
  title: string;
  state: StartState;
  /** The started run's id. */
  runId?: string;
  /** Why it failed, as the application said it. */
  reason?: string;
}

/** How a refused start ended: its approval was rejected or expired, or it failed otherwise. */
export function refusalState(error: unknown): Exclude<StartState, 'waiting' | 'started'> {
  const text = errorText(error).toLowerCase();
  if (text.includes('approval rejected')) return 'rejected';
  if (text.includes('approval expired')) return 'expired';
  return 'failed';
}

/** The outcome as the view says it. */
export function outcomeText(o: StartOutcome): string {
  switch (o.state) {
    case 'waiting':
      return `Starting ${o.title}: approve its requests in the conversation`;
    case 'started':
      return `Started ${o.title}${o.runId ? ` as ${o.runId}` : ''}`;
    case 'rejected':
      return `The start of ${o.title} was rejected in the conversation; nothing was started`;
    case 'expired':
      return `The approval to start ${o.title} expired unanswered; nothing was started`;
    case 'failed':
      return `${o.title} could not start: ${o.reason ?? 'no reason given'}`;
  }
}

/**
 * How a started run ended, once it has: "… (run) failed: why", "… (run) completed". Null for any
 * other outcome, and while the run goes on or is not known.
 */
export function startEnding(o: StartOutcome, run: Pick<OptimizerRunRecord, 'id' | 'status' | 'error'> | null | undefined): { text: string; bad: boolean } | null {
  if (o.state !== 'started' || !run || run.id !== o.runId || !isTerminalStatus(run.status)) return null;
  const failure = runFailure(run);
  const ended = `${o.title} (${run.id}) ${statusWords(run.status).toLowerCase()}`;
  return { text: failure ? `${ended}: ${firstLine(failure.reason, 200)}` : ended, bad: run.status !== 'completed' && run.status !== 'succeeded' };
}

export class RecipeStarts {
  private outcomes: StartOutcome[] = [];
  private listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The outcomes, oldest first; a new list after every change (for React's external store). */
  list = (): StartOutcome[] => this.outcomes;

  private put(outcome: StartOutcome | null, recipeId: string): void {
    const others = this.outcomes.filter((o) => o.recipeId !== recipeId);
    this.outcomes = outcome ? [...others, outcome] : others;
    for (const listener of this.listeners) listener();
  }

  /**
   * Runs a start of `recipeId`, kept as waiting until it answers. `kept(error)` says whether a
   * failure is told here; a failure it declines (one the view offers its own way out of) leaves
   * no outcome. The start's answer or error is passed on.
   */
  async run(recipeId: string, title: string, start: () => Promise<OptimizerRunRecord>, kept: (error: unknown) => boolean = () => true): Promise<OptimizerRunRecord> {
    this.put({ recipeId, title, state: 'waiting' }, recipeId);
    try {
      const run = await start();
      this.put({ recipeId, title, state: 'started', runId: run.id }, recipeId);
      return run;
    } catch (error) {
      this.put(kept(error) ? { recipeId, title, state: refusalState(error), reason: errorText(error) } : null, recipeId);
      throw error;
    }
  }

  /** Forgets every start that has ended (a new action makes their lines old news). */
  clearSettled(): void {
    if (this.outcomes.every((o) => o.state === 'waiting')) return;
    this.outcomes = this.outcomes.filter((o) => o.state === 'waiting');
    for (const listener of this.listeners) listener();
  }
}

/** The page's one record of recipe starts. */
export const recipeStarts = new RecipeStarts();
