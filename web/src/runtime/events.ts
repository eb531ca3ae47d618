// The application's journal events as the page receives them through "runtime:event": each
// committed event wrapped as {origin, payload}. The page also accepts a bare event.

export type EventOrigin = 'provider' | 'desktop';

export interface AppEvent {
  schemaVersion: number;
  sequence: number;
  sessionId?: string | null;
  sessionSequence?: number | null;
  runId?: string | null;
  source: string;
  kind: string;
  payload: unknown;
  remoteSequence?: number | null;
  commandId?: string | null;
  createdAt: string;
}

export interface RuntimeEvent {
  origin: EventOrigin | null;
  event: AppEvent;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * Unwraps a "runtime:event" payload: an object with "origin" and "payload" whose payload is an
 * object with "schemaVersion" is a wrapper; anything else is taken as the event itself. Returns
 * null for a value that is not an event object at all.
 */
export function unwrapRuntimeEvent(payload: unknown): RuntimeEvent | null {
  if (isObject(payload) && 'origin' in payload && isObject(payload.payload) && 'schemaVersion' in payload.payload) {
    const origin = payload.origin === 'provider' || payload.origin === 'desktop' ? payload.origin : null;
    return { origin, event: payload.payload as unknown as AppEvent };
  }
  if (isObject(payload)) return { origin: null, event: payload as unknown as AppEvent };
  return null;
}

/** The list shown by the event log: newest first, at most `limit` entries. */
export function withEvent(list: readonly RuntimeEvent[], entry: RuntimeEvent, limit = 200): RuntimeEvent[] {
  return [entry, ...list].slice(0, Math.max(0, limit));
}
