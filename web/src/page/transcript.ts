// A conversation's transcript as the page loads it: the newest events first, older pages on
// demand. A page is asked for one event more than it shows, so a full answer tells that older
// events exist without another call. A message is loaded from its first event or not at all: an
// answer that never completed (stopped, or cut off by a quit) has no completed item holding its
// whole text, so older pages are read until its first piece; on opening, where such an answer
// begins is searched for first, so that its prompt shows at once. Only a few transcripts stay
// loaded at once.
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
 * hears of the page before each further read (a long answer may take many). Where a search told
 * that the messages begin above `reach`, each read takes as many pages as reach there (up to
 * READ_AHEAD); below it, or without it, one page, then twice as many each time.
 */
async function fromMessageStarts(reader: TranscriptReader, sessionId: string, page: TranscriptPage, shown?: (page: TranscriptPage) => void, reach?: number): Promise<TranscriptPage> {
  for (let ahead = 1; page.hasOlder && cutMessages(page.events).size > 0; ahead = Math.min(READ_AHEAD, 2 * ahead)) {
    shown?.(page);
    const earliest = earliestOf(page) ?? 0;
    const count = reach !== undefined && earliest > reach ? Math.min(READ_AHEAD, Math.ceil((earliest - reach) / (OLDER_LIMIT - 1))) : ahead;
    const older = await pagesBefore(reader, sessionId, page, count);
    // A reader that gave nothing before the earliest event has nothing more to give.
    if (older.events.length === page.events.length) return older;
    page = older;
  }
  return page;
}

/** Probes read at once while finding where a cut message begins, and the events each reads. */
const PROBES = 16;
const PROBE_EVENTS = 4;
/** How close below a cut message's start the search comes before the page ending there is read. */
const NEAR = 100;

/** The id of the cut message that `event` is a piece of, or that it starts; null for other events. */
function pieceOf(event: AppEvent, cut: Set<string>): { id: string; starts: boolean } | null {
  const payload = objectOf(event.payload);
  if (event.kind === 'item/agentMessage/delta') {
    const id = typeof payload.itemId === 'string' ? payload.itemId : 'agent';
    return cut.has(id) ? { id, starts: false } : null;
  }
  if (event.kind === 'item/started') {
    const item = objectOf(payload.item);
    return item.type === 'agentMessage' && typeof item.id === 'string' && cut.has(item.id) ? { id: item.id, starts: true } : null;
  }
  return null;
}

/**
 * The events just before the messages `cut` begin (they are held in `page` without their
 * beginning), read without reading the messages themselves: a search over the session sequences
 * below `page`, each round reading a few events below each of several bounds spread over the
 * sequences still in doubt. A bound with a piece of the messages at or just below it lies after
 * their start, one without lies before it (other events among the pieces only make the search end
 * above their start, and the page read then shows less of what came before them). Answers the
 * page of the events below the sequence found (up to TAIL_LIMIT − 1 of them, with that one), and
 * a sequence below which none of the messages lie.
 */
async function beforeStart(reader: TranscriptReader, sessionId: string, page: TranscriptPage, cut: Set<string>): Promise<{ page: TranscriptPage; below: number }> {
  let lo = 0; // no piece of the messages at or below
  let hi = earliestOf(page) ?? 1; // a piece of them
  let found = false;
  while (!found && hi - lo > NEAR) {
    const step = (hi - lo) / (PROBES + 1);
    const bounds = Array.from({ length: PROBES }, (_, k) => Math.round(lo + (k + 1) * step));
    const answers = await Promise.all(bounds.map((bound) => reader.before(sessionId, bound + 1, PROBE_EVENTS)));
    let below = lo;
    let above = hi;
    answers.forEach((answer, k) => {
      let piece: number | null = null;
      for (const event of answer) {
        const of = pieceOf(event, cut);
        const sequence = sessionSequenceOf(event);
        if (!of || sequence === null) continue;
        if (piece === null) piece = sequence;
        if (of.starts && sequence <= above) {
          above = sequence;
          found = true;
        }
      }
      if (piece === null) below = Math.max(below, bounds[k]);
      else above = Math.min(above, piece);
    });
    // Bounds that disagree (a piece below one without) leave the search where it knows a piece.
    if (above <= below) break;
    lo = below;
    hi = above;
  }
  // Where the search ended early the messages may begin lower: `below` is then not told.
  const before = pageOf(await reader.before(sessionId, hi + 1, TAIL_LIMIT), TAIL_LIMIT);
  const whole = before.hasOlder ? fromWholeMessages(before.events) : before.events;
  return { page: { events: whole, hasOlder: before.hasOlder || whole.length < before.events.length }, below: found || hi - lo <= NEAR ? lo : 0 };
}

/**
 * `events` (with older ones before them) from after the last event of every agent message that
 * began before them: a page read
 * at an arbitrary place starts with no message in part (a completed one, whole in its completed
 * item, would draw nothing more when the events before it are loaded).
 */
function fromWholeMessages(events: AppEvent[]): AppEvent[] {
  const begun = new Set<string>();
  const earlier = new Set<string>();
  let after = 0;
  let turn = false;
  events.forEach((event, at) => {
    // Every message after a turn's start begins after it.
    if (event.kind === 'turn/started') turn = true;
    if (turn) return;
    const payload = objectOf(event.payload);
    let id: string | null = null;
    if (event.kind === 'item/agentMessage/delta') id = typeof payload.itemId === 'string' ? payload.itemId : 'agent';
    else if (event.kind === 'item/started' || event.kind === 'item/completed') {
      const item = objectOf(payload.item);
      if (item.type === 'agentMessage' && typeof item.id === 'string') {
        if (event.kind === 'item/started') begun.add(item.id);
        id = item.id;
      }
    }
    if (id === null || begun.has(id)) return;
    earlier.add(id);
    after = at + 1;
  });
  return earlier.size === 0 ? events : events.slice(after);
}

/**
 * `page` with the events of `before` (read below it, perhaps with a gap between) in front: the
 * events shown while a cut message loads.
 */
function shownWith(page: TranscriptPage, before: TranscriptPage | null): AppEvent[] {
  const earliest = earliestOf(page);
  if (!before || earliest === undefined) return page.events;
  return [...before.events.filter((e) => (sessionSequenceOf(e) ?? 0) < earliest), ...page.events];
}

/**
 * The newest page of a conversation, reaching back to the first event of every message it holds
 * part of. `shown` hears, while more is read, of the events to show and of the messages among them
 * that still load. A long answer cut off at its end may take many pages to read back to its start:
 * first the events just before its start (its prompt) are found and shown, then the pages down to
 * that start are read, several at once. The page then begins with no message in part, and the
 * events found stay in front of it unless they would cut a message there.
 */
export async function loadTail(
  reader: TranscriptReader,
  sessionId: string,
  shown?: (events: AppEvent[], loading: Set<string>) => void,
): Promise<TranscriptPage> {
  const tail = pageOf(await reader.tail(sessionId, TAIL_LIMIT), TAIL_LIMIT);
  const cut = cutMessages(tail.events);
  if (!shown || !tail.hasOlder || cut.size === 0) return fromMessageStarts(reader, sessionId, tail);
  const show = (page: TranscriptPage, before: TranscriptPage | null) => {
    const events = shownWith(page, before);
    shown(events, new Set([...cutMessages(page.events), ...cutMessages(events)]));
  };
  show(tail, null);
  // A reader that fails here fails the reading of the pages too, which tells it.
  const found = await beforeStart(reader, sessionId, tail, cut).catch(() => null);
  if (found) show(tail, found.page);
  let page = await fromMessageStarts(reader, sessionId, tail, (partial) => show(partial, found?.page ?? null), found?.below);
  // Read down to the answer's start, the page may begin inside a completed message before it.
  const whole = page.hasOlder ? fromWholeMessages(page.events) : page.events;
  if (whole.length < page.events.length) page = indexed({ events: whole, hasOlder: true });
  const earliest = earliestOf(page);
  const first = found ? earliestOf(found.page) : undefined;
  if (found && earliest !== undefined && first !== undefined && first < earliest) {
    const merged = withOlder(page, found.page);
    if (cutMessages(merged.events).size === 0) page = merged;
  }
  return page;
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
