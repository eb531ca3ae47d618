// The diagnostics panel's filters and the query request they make.

export type Since = '20m' | '2h' | '24h' | '7d';
export const SINCE_OPTIONS: Since[] = ['20m', '2h', '24h', '7d'];
export const SCOPES = ['visuals', 'containers', 'streams', 'mcp', 'optimizers', 'providers'] as const;
export type Scope = (typeof SCOPES)[number];

export interface PanelFilters {
  since: Since;
  scope: Scope | null;
  errorsOnly: boolean;
  code: string | null;
  thisTask: boolean;
}

export const DEFAULT_FILTERS: PanelFilters = { since: '2h', scope: null, errorsOnly: true, code: null, thisTask: false };

export interface PanelContext {
  sessionId: string | null;
  visualId: string | null;
}

export function queryRequest(filters: PanelFilters, context: PanelContext): Record<string, unknown> {
  const request: Record<string, unknown> = { since: filters.since, limit: 200 };
  if (filters.scope) request.scope = [filters.scope];
  if (filters.errorsOnly) request.severity = ['error', 'warn'];
  if (filters.code) request.code = [filters.code];
  if (filters.thisTask) {
    if (context.visualId) request.visual_id = context.visualId;
    else if (context.sessionId) request.session_id = context.sessionId;
  }
  return request;
}

const EXPLAIN_KEYS = ['visual_id', 'rollout_id', 'stream_id', 'container_id', 'optimizer_run_id', 'trace_id', 'session_id'];

/** The explain request for one event, or null when it names nothing to explain. */
export function explainRequest(event: Record<string, unknown>, since: Since): Record<string, unknown> | null {
  const request: Record<string, unknown> = {};
  for (const key of EXPLAIN_KEYS) {
    const value = event[key];
    if (typeof value === 'string' && value.length > 0) request[key] = value;
  }
  if (Object.keys(request).length === 0) return null;
  return { ...request, since };
}

/** Runs loads one after another's start; only the newest one's answer is delivered. */
export class LatestOnly {
  private generation = 0;

  async run<T>(load: () => Promise<T>, deliver: (value: T) => void, fail: (error: unknown) => void): Promise<void> {
    const mine = ++this.generation;
    try {
      const value = await load();
      if (mine === this.generation) deliver(value);
    } catch (error) {
      if (mine === this.generation) fail(error);
    }
  }
}
