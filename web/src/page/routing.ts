// Where an application event goes once the page has it: the agent's notifications drive the open
// conversation; the hosted research agent, visuals, reports and optimizers each have their own
// listeners. A "runtime:event" payload may come wrapped as {origin, payload} or bare.
import { unwrapRuntimeEvent } from '../runtime/events';
import type { AppEvent } from '../generated/commands';

export interface AgentNotification {
  sessionId: string;
  method: string;
  params: Record<string, unknown>;
  /** The journal's per-session sequence, when the event was journaled. */
  sessionSequence: number | null;
}

export type RoutedEvent =
  | { group: 'agent'; event: AppEvent; notification: AgentNotification }
  | { group: 'vantel' | 'visuals' | 'reports' | 'optimizers' | 'other'; event: AppEvent };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The agent notification an event stands for, or null when it is not one. */
export function agentNotification(event: AppEvent): AgentNotification | null {
  const sessionId = typeof event.sessionId === 'string' && event.sessionId.length > 0 ? event.sessionId : null;
  if (!sessionId || typeof event.kind !== 'string') return null;
  if (event.source !== 'codex' && !event.kind.startsWith('approval.')) return null;
  const sessionSequence = typeof event.sessionSequence === 'number' ? event.sessionSequence : null;
  return {
    sessionId,
    method: event.kind,
    params: isObject(event.payload) ? event.payload : {},
    sessionSequence,
  };
}

export function routeEvent(event: AppEvent): RoutedEvent {
  const notification = agentNotification(event);
  if (notification) return { group: 'agent', event, notification };
  const kind = typeof event.kind === 'string' ? event.kind : '';
  if (event.source === 'vantel') return { group: 'vantel', event };
  if (kind.startsWith('visual.')) return { group: 'visuals', event };
  if (kind.startsWith('report.')) return { group: 'reports', event };
  if (kind.startsWith('optimizer.')) return { group: 'optimizers', event };
  return { group: 'other', event };
}

/** Routes a "runtime:event" payload; null for a payload that is no event at all. */
export function routeRuntimeEvent(payload: unknown): RoutedEvent | null {
  const entry = unwrapRuntimeEvent(payload);
  return entry ? routeEvent(entry.event) : null;
}
