// A hosted research-agent session follows its "vantel" events; those that change a session's
// standing make the page list the sessions again.
import type { AppEvent } from '../generated/commands';

const RELIST_KINDS = new Set(['command.receipt', 'command.resolved', 'session.updated', 'vantel.projection_updated']);

export function relistsSessions(event: Pick<AppEvent, 'kind' | 'source'>): boolean {
  if (event.source !== 'vantel' || typeof event.kind !== 'string') return false;
  return event.kind.startsWith('run.') || RELIST_KINDS.has(event.kind);
}

export function viewTitle(mode: 'sync' | 'async'): string {
  return mode === 'sync' ? 'Vantel · Live' : 'Vantel · Background';
}

/** The view a session opens in: its target's mode "async" is Background, anything else Live. */
export function sessionMode(target: unknown): 'sync' | 'async' {
  const mode = typeof target === 'object' && target !== null ? (target as Record<string, unknown>).mode : undefined;
  return mode === 'async' ? 'async' : 'sync';
}

/** The session's events with `more` added: each event once (by its id), in journal order. */
export function mergeSessionEvents(shown: AppEvent[], more: AppEvent[]): AppEvent[] {
  const byId = new Map<string, AppEvent>();
  for (const event of [...shown, ...more]) byId.set(String(event.eventId ?? `${String(event.sequence)}`), event);
  // An event without a journal row (sequence 0) goes after the journaled ones, in arrival order.
  const order = (e: AppEvent) => {
    const n = Number(e.sessionSequence ?? e.sequence);
    return Number.isFinite(n) && n > 0 ? n : Number.MAX_SAFE_INTEGER;
  };
  return [...byId.values()].sort((a, b) => order(a) - order(b));
}
