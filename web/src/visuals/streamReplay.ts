// Live-evaluation replay: a visual whose bindings declare "live_sse" slots catches up with each
// stream by polling pages after its cursor until the stream is closed or has no more for now.
// A pass runs every stream in parallel; the caller starts the next pass 500 ms after one ends.
import { errorText } from '../bridge/errors';
import type { JsonValue } from '../generated/commands';

export const PAGE_LIMIT = 500;
export const MAX_PAGES_PER_PASS = 1000;
export const PASS_INTERVAL_MS = 500;
export const SUBSCRIBE_TIMEOUT_MS = 15_000;

export interface DeclaredStream {
  id: string;
  pollUrl: string;
}

export interface StreamState {
  cursor: number;
  closed: boolean;
  answered: boolean;
}

export type PollStream = (pollUrl: string, after: number, limit: number) => Promise<unknown>;

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** The streams a visual's bindings declare, and the slots that lack a poll URL. */
export function declaredStreams(bindings: JsonValue): { streams: DeclaredStream[]; missingTransport: string[] } {
  const streams: DeclaredStream[] = [];
  const missingTransport: string[] = [];
  const slots = record(bindings)?.slots;
  for (const slot of Array.isArray(slots) ? slots : []) {
    const s = record(slot);
    if (!s || s.kind !== 'live_sse') continue;
    const pollUrl = typeof s.poll_url === 'string' && s.poll_url ? s.poll_url : null;
    const source = typeof s.source === 'string' && s.source ? s.source : null;
    if (!pollUrl) missingTransport.push(source ?? String(s.slot ?? 'stream'));
    else streams.push({ id: source ?? pollUrl, pollUrl });
  }
  return { streams, missingTransport };
}

export class ReplayError extends Error {
  constructor(
    message: string,
    /** The stream that failed, when one did. */
    readonly stream: string | null = null,
  ) {
    super(message);
  }
}

function numeric(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

interface Page {
  events: unknown[];
  next: number;
  more: boolean;
  closed: boolean;
}

/** Reads one answer of the poll command against the cursor it was asked from. */
export function readPage(answer: unknown, cursor: number): Page {
  if (Array.isArray(answer)) return { events: answer, next: cursor, more: false, closed: true };
  const object = record(answer);
  const pageEvents = record(object?.page)?.events;
  const events = Array.isArray(pageEvents) ? pageEvents : Array.isArray(object?.events) ? (object.events as unknown[]) : null;
  if (!events) throw new ReplayError('replay page has neither page.events nor events');
  const c = record(object?.cursor) ?? {};
  let next = numeric(c.next);
  if (next === null) {
    const sequences = events
      .map((e) => numeric(record(e)?.sequence_number) ?? numeric(record(e)?.sequence))
      .filter((n): n is number => n !== null);
    next = sequences.length ? Math.max(...sequences) : cursor;
  }
  const highWater = numeric(c.high_water);
  const more = typeof c.has_more === 'boolean' ? c.has_more : highWater !== null && highWater > next;
  const closed = typeof c.closed === 'boolean' ? c.closed : false;
  return { events, next, more, closed };
}

async function catchUp(stream: DeclaredStream, state: StreamState, poll: PollStream, onEvents: (stream: string, events: unknown[]) => void) {
  try {
    await catchUpPages(stream, state, poll, onEvents);
  } catch (error) {
    if (error instanceof ReplayError && error.stream) throw error;
    throw new ReplayError(errorText(error), stream.id);
  }
}

async function catchUpPages(stream: DeclaredStream, state: StreamState, poll: PollStream, onEvents: (stream: string, events: unknown[]) => void) {
  for (let pages = 1; ; pages++) {
    const page = readPage(await poll(stream.pollUrl, state.cursor, PAGE_LIMIT), state.cursor);
    state.answered = true;
    if (page.next < state.cursor) throw new ReplayError(`replay cursor regressed from ${state.cursor} to ${page.next} on ${stream.id}`);
    const progressed = page.next > state.cursor;
    state.cursor = page.next;
    if (page.events.length) onEvents(stream.id, page.events);
    if (page.closed) {
      state.closed = true;
      return;
    }
    if (!page.more) return;
    if (!progressed) throw new ReplayError(`replay made no progress after sequence ${state.cursor} on ${stream.id}`);
    if (pages >= MAX_PAGES_PER_PASS) throw new ReplayError(`replay exceeded ${MAX_PAGES_PER_PASS} pages on ${stream.id}`);
  }
}

/**
 * One pass over every open stream; answers "terminal" when every stream is closed, else "live".
 * The first error ends the pass (the caller ends the replay and reports it).
 */
export async function replayPass(
  streams: DeclaredStream[],
  states: Map<string, StreamState>,
  poll: PollStream,
  onEvents: (stream: string, events: unknown[]) => void,
): Promise<'terminal' | 'live'> {
  for (const s of streams) if (!states.has(s.id)) states.set(s.id, { cursor: 0, closed: false, answered: false });
  await Promise.all(streams.filter((s) => !states.get(s.id)!.closed).map((s) => catchUp(s, states.get(s.id)!, poll, onEvents)));
  return streams.every((s) => states.get(s.id)!.closed) ? 'terminal' : 'live';
}

/** The failure text once no declared stream has answered 15 s after the start, else null. */
export function subscribeTimeout(streams: DeclaredStream[], states: Map<string, StreamState>, elapsedMs: number): string | null {
  if (elapsedMs < SUBSCRIBE_TIMEOUT_MS || streams.some((s) => states.get(s.id)?.answered)) return null;
  return `No declared stream answered within 15s (${streams.length} declared)`;
}
