// A conversation's transcript as the page loads it: the newest events first, older pages on
// demand. A page is asked for one event more than it shows, so a full answer tells that older
// events exist without another call. A message is loaded from its first event or not at all: an
// answer that never completed (stopped, or cut off by a quit) has no completed item holding its
// whole text, so older pages are read until its first piece. Only a few transcripts stay loaded
// at once.
import type { AppEvent } from '../generated/commands';

/** Events asked for when a conversation opens: 250 shown, one more to tell there are older ones. */
export const TAIL_LIMIT = 251;
/** Events asked for when the user scrolls to the top: 1000 shown, and the probe. */
export const OLDER_LIMIT = 1001;
/** Transcripts kept loaded. */
export const LOADED_TRANSCRIPTS = 5;

export interface TranscriptPage {
  /** Ascending by session sequence. */
  events: AppEvent[];
  hasOlder: boolean;
}

export function sessionSequenceOf(event: AppEvent): number | null {
  const value = event.sessionSequence;
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : null;
}

function ascending(events: AppEvent[]): AppEvent[] {
  return [...events].sort((a, b) => (sessionSequenceOf(a) ?? 0) - (sessionSequenceOf(b) ?? 0));
}

/**
 * A page asked for with `limit`: a full answer means older events exist, and its oldest event
 * (the probe) is not shown.
 */
export function pageOf(answer: AppEvent[], limit: number): TranscriptPage {
  const events = ascending(answer);
  const hasOlder = events.length >= limit;
  return indexed({ events: hasOlder ? events.slice(events.length - (limit - 1)) : events, hasOlder });
}

/**
 * The session sequences that a page's events hold, kept beside its list of events so that a live
 * event already held is found without a scan. Made when a page is read (which costs its length
 * anyway), else when a live event first needs it; kept up to date by `appendLive`, the one place
 * that adds to a list of events in place.
 */
const heldSequences = new WeakMap<AppEvent[], Set<number>>();

function sequencesOf(events: AppEvent[]): Set<number> {
  let held = heldSequences.get(events);
  if (!held) {
    held = new Set();
    for (const event of events) {
      const sequence = sessionSequenceOf(event);
      if (sequence !== null) held.add(sequence);
    }
    heldSequences.set(events, held);
  }
  return held;
}

function indexed(page: TranscriptPage): TranscriptPage {
  sequencesOf(page.events);
  return page;
}

export interface TranscriptReader {
  tail(sessionId: string, limit: number): Promise<AppEvent[]>;
  before(sessionId: string, beforeSequence: number, limit: number): Promise<AppEvent[]>;
}

/**
 * The agent messages whose pieces `events` hold without their beginning: before the first piece
 * held there is neither the message's start nor a turn's start, and the message's completed item
 * (its whole text) is not there either. Drawn from these events, such a message shows its end only.
 */
export function cutMessages(events: AppEvent[]): Set<string> {
  const begun = new Set<string>();
  const cut = new Set<string>();
  for (const event of events) {
    // Every message after a turn's start begins after it, within the events.
    if (event.kind === 'turn/started') break;
    const payload = objectOf(event.payload);
    if (event.kind === 'item/started' || event.kind === 'item/completed') {
      const item = objectOf(payload.item);
      if (item.type !== 'agentMessage' || typeof item.id !== 'string') continue;
      begun.add(item.id);
      if (event.kind === 'item/completed') cut.delete(item.id);
    } else if (event.kind === 'item/agentMessage/delta') {
      const id = typeof payload.itemId === 'string' ? payload.itemId : 'agent';
      if (!begun.has(id)) cut.add(id);
    }
  }
  return cut;
}

function objectOf(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** The events of `older` (a page read before `loaded`) that precede `loaded`'s earliest, in front of it. */
export function withOlder(loaded: TranscriptPage, older: TranscriptPage): TranscriptPage {
  const earliest = earliestOf(loaded);
  if (earliest === undefined) return loaded;
  const before = older.events.filter((e) => (sessionSequenceOf(e) ?? 0) < earliest);
  return indexed({ events: [...before, ...loaded.events], hasOlder: older.hasOlder });
}

function earliestOf(page: TranscriptPage): number | undefined {
  for (const event of page.events) {
    const sequence = sessionSequenceOf(event);
    if (sequence !== null) return sequence;
  }
  return undefined;
}

/** The page before the earliest event of `loaded` in front of it. */
async function oneOlder(reader: TranscriptReader, sessionId: string, loaded: TranscriptPage): Promise<TranscriptPage> {
  const earliest = earliestOf(loaded);
  if (!loaded.hasOlder || earliest === undefined) return loaded;
  return withOlder(loaded, pageOf(await reader.before(sessionId, earliest, OLDER_LIMIT), OLDER_LIMIT));
}

/** Pages read at once while reaching back to where a message begins: one, then twice as many each time, up to this. */
const READ_AHEAD = 8;

/**
 * `count` pages before the earliest event of `loaded` in front of it, read at once: the k-th
 * before the sequence k·(OLDER_LIMIT − 1) below that event's. A page shows every event of the
 * OLDER_LIMIT − 1 sequences below its bound (and reaches further where the journal skipped a
 * number), so together they miss none; one that is not full reaches the conversation's start.
 */
async function pagesBefore(reader: TranscriptReader, sessionId: string, loaded: TranscriptPage, count: number): Promise<TranscriptPage> {
  const earliest = earliestOf(loaded);
  if (!loaded.hasOlder || earliest === undefined) return loaded;
  const bounds: number[] = [];
  for (let k = 0; k < count && earliest - k * (OLDER_LIMIT - 1) > 1; k += 1) bounds.push(earliest - k * (OLDER_LIMIT - 1));
  const answers = await Promise.all(bounds.map((bound) => reader.before(sessionId, bound, OLDER_LIMIT)));
  let page = loaded;
  for (const answer of answers) {
    page = withOlder(page, pageOf(answer, OLDER_LIMIT));
    if (!page.hasOlder) break;
  }
  return page;
}

/**
 * `page` with older pages in front until every message it holds part of begins in it; `shown`
 * hears of the page before each further read (a long answer may take many).
 */
async function fromMessageStarts(reader: TranscriptReader, sessionId: string, page: TranscriptPage, shown?: (page: TranscriptPage) => void): Promise<TranscriptPage> {
  for (let ahead = 1; page.hasOlder && cutMessages(page.events).size > 0; ahead = Math.min(READ_AHEAD, 2 * ahead)) {
    shown?.(page);
    const older = await pagesBefore(reader, sessionId, page, ahead);
    // A reader that gave nothing before the earliest event has nothing more to give.
    if (older.events.length === page.events.length) return older;
    page = older;
  }
  return page;
}

/**
 * The newest page of a conversation, reaching back to the first event of every message it holds
 * part of; `shown` hears of the events read so far while more are read.
 */
export async function loadTail(reader: TranscriptReader, sessionId: string, shown?: (page: TranscriptPage) => void): Promise<TranscriptPage> {
  return fromMessageStarts(reader, sessionId, pageOf(await reader.tail(sessionId, TAIL_LIMIT), TAIL_LIMIT), shown);
}

/** The loaded transcript with the page before its earliest event in front, reaching back likewise. */
export async function loadOlder(reader: TranscriptReader, sessionId: string, loaded: TranscriptPage): Promise<TranscriptPage> {
  return fromMessageStarts(reader, sessionId, await oneOlder(reader, sessionId, loaded));
}

/**
 * Adds a live event to a loaded transcript once, in sequence order: `loaded` itself when it holds
 * the event already, else a new page around the same list of events, to which the event is added
 * in place. A live event costs the same however many events are loaded: it is looked up in the
 * page's sequences, and one that comes out of order (rare: a live event that a page read meanwhile
 * also holds comes before it) is put in its place found from the end.
 */
export function appendLive(loaded: TranscriptPage, event: AppEvent): TranscriptPage {
  const events = loaded.events;
  const sequence = sessionSequenceOf(event);
  if (sequence === null) {
    events.push(event);
    return { ...loaded };
  }
  const held = sequencesOf(events);
  if (held.has(sequence)) return loaded;
  held.add(sequence);
  let at = events.length;
  while (at > 0 && (sessionSequenceOf(events[at - 1]) ?? 0) > sequence) at -= 1;
  if (at === events.length) events.push(event);
  else events.splice(at, 0, event);
  return { ...loaded };
}

/**
 * The loaded transcripts, most recently opened last. Opening a sixth drops the least recently
 * opened one whose conversation is neither running nor waiting for input; when every other one
 * is busy, more stay loaded rather than losing a live conversation's view.
 */
export class TranscriptCache<T> {
  private entries = new Map<string, T>();

  constructor(
    private isBusy: (sessionId: string) => boolean,
    private limit = LOADED_TRANSCRIPTS,
  ) {}

  get(sessionId: string): T | undefined {
    return this.entries.get(sessionId);
  }

  has(sessionId: string): boolean {
    return this.entries.has(sessionId);
  }

  /** Marks `sessionId` as opened now. */
  touch(sessionId: string): void {
    const value = this.entries.get(sessionId);
    if (value === undefined) return;
    this.entries.delete(sessionId);
    this.entries.set(sessionId, value);
  }

  /** Stores `value` as the most recently opened; returns the ids dropped to make room. */
  put(sessionId: string, value: T): string[] {
    this.entries.delete(sessionId);
    this.entries.set(sessionId, value);
    const dropped: string[] = [];
    for (const id of [...this.entries.keys()]) {
      if (this.entries.size <= this.limit) break;
      if (id === sessionId || this.isBusy(id)) continue;
      this.entries.delete(id);
      dropped.push(id);
    }
    return dropped;
  }

  /** Replaces a loaded transcript without changing its place. */
  update(sessionId: string, change: (value: T) => T): void {
    const value = this.entries.get(sessionId);
    if (value !== undefined) this.entries.set(sessionId, change(value));
  }

  ids(): string[] {
    return [...this.entries.keys()];
  }
}
