// The live replay of an optimizer run visual: reads the run and its whole event history in pages
// of 500, then catches up on every "optimizer." event that names the run (or no run), one
// catch-up at a time, and asks the application to refresh the run every 750 ms until it ends.
// A history with a hole or short of the run's head is read once more from 0; still incomplete,
// the visual fails. The first complete replay is receipted with visual_subscription_ready.
// Plain TypeScript, driven by the caller's port and clock; one instance per open visual.
import { errorText } from '../bridge/errors';
import type { OptimizerEventEnvelope, OptimizerRunRecord } from '../bridge/optimizerRecords';
import type { AppEvent, JsonValue, VisualReadyRequest } from '../generated/commands';
import type { PageDiagnostic } from '../page/pageDiagnostics';

export const EVENTS_PAGE = 500;
export const REFRESH_INTERVAL_MS = 750;
export const DEFAULT_TEMPLATE = 'optimizer.run.v1';
export const TERMINAL_STATUSES = new Set(['completed', 'failed', 'cancelled', 'interrupted', 'succeeded']);

export function isTerminalStatus(status: string | undefined): boolean {
  return status !== undefined && TERMINAL_STATUSES.has(status);
}

/** The commands the replay calls. */
export interface RunReplayPort {
  get(runId: string): Promise<OptimizerRunRecord>;
  eventsAfter(runId: string, afterSeq: number, limit: number): Promise<OptimizerEventEnvelope[]>;
  refresh(runId: string): Promise<OptimizerRunRecord>;
  list(query: { algorithmId: string }): Promise<OptimizerRunRecord[]>;
  recordReady(request: VisualReadyRequest): Promise<unknown>;
  report(diagnostic: PageDiagnostic): void;
}

export interface Clock {
  every(ms: number, tick: () => void): () => void;
}

export const realClock: Clock = {
  every(ms, tick) {
    const id = setInterval(tick, ms);
    return () => clearInterval(id);
  },
};

export interface ReplayedRun {
  run: OptimizerRunRecord;
  events: OptimizerEventEnvelope[];
}

export interface RunReplayState {
  state: 'loading' | 'subscribed' | 'terminal' | 'failed';
  run: OptimizerRunRecord | null;
  events: OptimizerEventEnvelope[];
  /** The highest sequence replayed without a hole. */
  cursor: number;
  /** The run's own head (its cursorSeq), as last read. */
  head: number;
  error: string | null;
  /** For a GEPA run, the newest other run of the same recipe family, for comparison. */
  comparison: ReplayedRun | null;
}

/** The visual the replay feeds: its id, template and metadata, and the run its slot names. */
export interface RunVisual {
  visualId: string;
  templateId?: string | null;
  metadata?: JsonValue;
  runId: string;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** The run a visual's bindings name: the source of its "optimizer_run" slot of kind "optimizer_run". */
export function boundRunId(bindings: unknown): string | null {
  const slots = record(bindings)?.slots;
  for (const slot of Array.isArray(slots) ? slots : []) {
    const s = record(slot);
    if (s && s.slot === 'optimizer_run' && s.kind === 'optimizer_run' && typeof s.source === 'string' && s.source) return s.source;
  }
  return null;
}

/** True when an application event should start a catch-up of `runId`. */
export function triggersCatchUp(event: Pick<AppEvent, 'kind' | 'payload'>, runId: string): boolean {
  if (typeof event.kind !== 'string' || !event.kind.startsWith('optimizer.')) return false;
  const payload = record(event.payload);
  const named = payload?.optimizerRunId ?? payload?.optimizer_run_id;
  return typeof named !== 'string' || named === runId;
}

interface History {
  events: OptimizerEventEnvelope[];
  cursor: number;
  gap: boolean;
}

/**
 * Reads the events after `cursor` page by page until an empty or short page, a hole in the
 * sequence numbers or no progress. Events past a hole are not kept.
 */
export async function readHistory(port: Pick<RunReplayPort, 'eventsAfter'>, runId: string, cursor: number): Promise<History> {
  const events: OptimizerEventEnvelope[] = [];
  for (;;) {
    const page = await port.eventsAfter(runId, cursor, EVENTS_PAGE);
    const before = cursor;
    for (const event of page) {
      const seq = Number(event.sequenceNumber);
      if (seq <= cursor) continue; // already held
      if (seq !== cursor + 1) return { events, cursor, gap: true };
      events.push(event);
      cursor = seq;
    }
    if (page.length < EVENTS_PAGE || cursor === before) return { events, cursor, gap: false };
  }
}

/** The first two "_"-separated parts of a run id: runs of one recipe family share them. */
export function runFamily(runId: string): string {
  return runId.split('_').slice(0, 2).join('_');
}

/** The newest other GEPA run of the same family, or null. */
export function comparisonRun(run: OptimizerRunRecord, candidates: OptimizerRunRecord[]): OptimizerRunRecord | null {
  const family = runFamily(run.id);
  let best: OptimizerRunRecord | null = null;
  for (const c of candidates) {
    if (c.id === run.id || c.algorithmId !== 'gepa' || runFamily(c.id) !== family) continue;
    if (!best || c.createdAt > best.createdAt) best = c;
  }
  return best;
}

/** The run's head: its cursorSeq, or the replayed cursor when it has none. */
function headOf(run: OptimizerRunRecord, cursor: number): number {
  const head = Number(run.cursorSeq);
  return Number.isFinite(head) && run.cursorSeq !== undefined && run.cursorSeq !== null ? head : cursor;
}

export class RunReplay {
  private current: RunReplayState = { state: 'loading', run: null, events: [], cursor: 0, head: 0, error: null, comparison: null };
  private running: Promise<void> | null = null;
  private pending = false;
  private loaded = false;
  private receipted = false;
  private stopped = false;
  private stopRefresh: (() => void) | null = null;
  private refreshing = false;

  constructor(
    private readonly visual: RunVisual,
    private readonly port: RunReplayPort,
    private readonly onChange: (state: RunReplayState) => void,
    private readonly clock: Clock = realClock,
  ) {}

  get state(): RunReplayState {
    return this.current;
  }

  /** The first load; the refresh loop starts with it. */
  start(): Promise<void> {
    this.startRefresh();
    return this.catchUp();
  }

  stop(): void {
    this.stopped = true;
    this.stopRefresh?.();
    this.stopRefresh = null;
  }

  /** Feeds an application event; matching ones start (or queue) a catch-up. */
  onEvent(event: Pick<AppEvent, 'kind' | 'payload'>): Promise<void> | null {
    return triggersCatchUp(event, this.visual.runId) ? this.catchUp() : null;
  }

  /**
   * Runs a catch-up, or queues one behind the one running: catch-ups never overlap, and every
   * request made while one runs is served by one more after it.
   */
  catchUp(): Promise<void> {
    if (this.running) {
      this.pending = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.pending = false;
        await this.catchUpOnce();
      } while (this.pending && !this.stopped);
      this.running = null;
    })();
    return this.running;
  }

  private set(next: Partial<RunReplayState>) {
    if (this.stopped) return;
    this.current = { ...this.current, ...next };
    this.onChange(this.current);
  }

  private async catchUpOnce(): Promise<void> {
    const runId = this.visual.runId;
    try {
      const run = await this.port.get(runId);
      const first = !this.loaded;
      let events = first ? [] : this.current.events;
      let history = await readHistory(this.port, runId, first ? 0 : this.current.cursor);
      let cursor = history.cursor;
      let head = headOf(run, cursor);
      const held = this.current.cursor;
      if (!first && (history.gap || head < held || cursor < head)) {
        // Something was lost or rewritten: read the whole history once more.
        events = [];
        history = await readHistory(this.port, runId, 0);
        cursor = history.cursor;
        head = headOf(run, cursor);
      }
      if (history.gap || cursor < head) {
        const message = `Optimizer event history is incomplete at ${cursor}/${head}`;
        this.port.report({ severity: 'warn', component: 'renderer', event: 'stream.replay.gap', code: 'stream_replay_gap', message, retryable: true, visualId: this.visual.visualId, optimizerRunId: runId });
        throw new Error(message);
      }
      this.loaded = true;
      const terminal = isTerminalStatus(run.status);
      this.set({ state: terminal ? 'terminal' : 'subscribed', run, events: events.concat(history.events), cursor, head, error: null });
      if (terminal) this.stopRefreshLoop();
      if (!this.receipted) {
        this.receipted = true;
        const digest = record(this.visual.metadata)?.templateDigest;
        void this.port
          .recordReady({
            visualId: this.visual.visualId,
            optimizerRunId: runId,
            templateId: this.visual.templateId || DEFAULT_TEMPLATE,
            replayedThrough: cursor,
            subscribedFrom: cursor + 1,
            templateDigest: typeof digest === 'string' ? digest : null,
          })
          .catch(() => undefined);
      }
      if (first && run.algorithmId === 'gepa') void this.loadComparison(run);
    } catch (error) {
      if (this.stopped) return;
      const message = errorText(error);
      this.set({ state: 'failed', error: message });
      this.port.report({ severity: 'error', component: 'renderer', event: 'stream.interrupted', code: 'stream_interrupted', message, retryable: true, visualId: this.visual.visualId, optimizerRunId: runId });
    }
  }

  private async loadComparison(run: OptimizerRunRecord) {
    try {
      const other = comparisonRun(run, await this.port.list({ algorithmId: 'gepa' }));
      if (!other) return;
      const events: OptimizerEventEnvelope[] = [];
      for (let after = 0; ; ) {
        const page = await this.port.eventsAfter(other.id, after, EVENTS_PAGE);
        events.push(...page);
        const last = page.length ? Number(page[page.length - 1].sequenceNumber) : after;
        if (page.length < EVENTS_PAGE || last <= after) break;
        after = last;
      }
      this.set({ comparison: { run: other, events } });
    } catch {
      // The comparison is a help, not the visual: without it the run still shows.
    }
  }

  private startRefresh() {
    if (this.stopRefresh) return;
    this.stopRefresh = this.clock.every(REFRESH_INTERVAL_MS, () => void this.refreshOnce());
  }

  private stopRefreshLoop() {
    this.stopRefresh?.();
    this.stopRefresh = null;
  }

  private async refreshOnce() {
    if (this.refreshing || this.stopped) return;
    this.refreshing = true;
    try {
      const run = await this.port.refresh(this.visual.runId);
      if (isTerminalStatus(run?.status)) {
        this.stopRefreshLoop();
        // The run ended: the last events and the final status are read once more.
        if (this.current.state !== 'terminal') void this.catchUp();
      }
    } catch {
      // A failed refresh is tried again on the next tick; the catch-ups report real failures.
    } finally {
      this.refreshing = false;
    }
  }
}
