// The application's journal events as the page receives them: live through "runtime:event"
// (each committed event wrapped as {origin, payload}; a bare event is accepted too), and read
// back from the journal for whatever was published before the page listened. The journal is
// the record and the live events a notification on top of it, so both feed one list, keyed by
// the journal sequence.
import type { AppEvent } from '../generated/commands';

export type { AppEvent };

export type EventOrigin = 'provider' | 'desktop';

export interface RuntimeEvent {
  origin: EventOrigin | null;
  event: AppEvent;
}

/** How many events the page keeps and shows. */
export const EVENT_LIST_LIMIT = 200;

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

const DESKTOP_CODEX_KINDS = new Set(['message.created', 'session/unhealthy', 'app-server/stderr']);

/**
 * The origin the application tags an event with: for the agent's events ("codex") "desktop"
 * when the kind belongs to the desktop's own boundary, else "provider"; "desktop" for every
 * other source. Used for events read back from the journal, which carry no tag.
 */
export function originOf(event: Pick<AppEvent, 'source' | 'kind'>): EventOrigin {
  if (event.source !== 'codex') return 'desktop';
  const kind = event.kind;
  const desktop =
    kind.startsWith('approval.') || kind.startsWith('session.') || kind.startsWith('run.') || DESKTOP_CODEX_KINDS.has(kind);
  return desktop ? 'desktop' : 'provider';
}

/** The journal sequence of an event, or null when it carries none. */
export function sequenceOf(event: AppEvent): number | null {
  const value = typeof event.sequence === 'string' ? Number(event.sequence) : event.sequence;
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : null;
}

/**
 * The list shown by the event log, newest first and at most `limit` long, after adding
 * `entries`. An event whose sequence the list already holds is kept once (the live copy, which
 * knows its origin, wins over one read from the journal); events without a sequence are kept
 * in arrival order above the others.
 */
export function mergeEvents(
  list: readonly RuntimeEvent[],
  entries: readonly RuntimeEvent[],
  limit = EVENT_LIST_LIMIT,
): RuntimeEvent[] {
  const bySequence = new Map<number, RuntimeEvent>();
  const loose: RuntimeEvent[] = [];
  for (const entry of [...list, ...entries]) {
    const sequence = sequenceOf(entry.event);
    if (sequence === null) {
      loose.unshift(entry);
      continue;
    }
    const held = bySequence.get(sequence);
    if (!held || (held.origin === null && entry.origin !== null)) bySequence.set(sequence, entry);
  }
  const ordered = [...bySequence.entries()].sort((a, b) => b[0] - a[0]).map(([, entry]) => entry);
  return [...loose, ...ordered].slice(0, Math.max(0, limit));
}

/** Reads events with a sequence above `afterSequence`, at most `limit` of them, ascending. */
export type EventsAfter = (afterSequence: number, limit: number) => Promise<AppEvent[]>;

/**
 * The newest `keep` events of the journal, oldest first. With the journal head known, reading
 * starts just below it; otherwise (or when the journal has grown since) it pages forward until a
 * short page and keeps the newest.
 */
export async function readJournalTail(
  eventsAfter: EventsAfter,
  journalHead: number | null,
  keep = EVENT_LIST_LIMIT,
  pageSize = 500,
): Promise<AppEvent[]> {
  let after = journalHead === null ? 0 : Math.max(0, journalHead - keep);
  let events: AppEvent[] = [];
  for (;;) {
    const page = await eventsAfter(after, pageSize);
    const fresh = page.filter((event) => (sequenceOf(event) ?? after + 1) > after);
    events = events.concat(fresh).slice(-keep);
    const last = fresh.length ? sequenceOf(fresh[fresh.length - 1]) : null;
    if (page.length < pageSize || last === null || last <= after) return events;
    after = last;
  }
}
