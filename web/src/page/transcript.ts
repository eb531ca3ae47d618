// A conversation's transcript as the page loads it: the newest events first, older pages on
// demand. A page is asked for one event more than it shows, so a full answer tells that older
// events exist without another call. A message is loaded from its first event on: an answer that
// never completed (stopped, or cut off by a quit) has no completed item holding its whole text,
// so older pages are read until its first piece; a completed one is whole in that item, so the
// events before its start are found by a search and its pieces between are never read. Where a
// cut answer begins is searched for first too, so that its prompt shows at once. Each read
// brings an entry to draw, and only the answers that the newest events hold in part are read
// back on opening. Only a few transcripts stay loaded at once.
import type { AppEvent } from '../generated/commands';
import { foldEvents } from './conversation';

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
  return indexed(pageRead(answer, limit));
}

/** `pageOf` without the index: the pages read on the way to a transcript, indexed once it is whole. */
function pageRead(answer: AppEvent[], limit: number): TranscriptPage {
  const events = ascending(answer);
  const hasOlder = events.length >= limit;
  return { events: hasOlder ? events.slice(events.length - (limit - 1)) : events, hasOlder };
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

/** Hears, while a read goes on, of the events to show and of the messages among them that still load. */
export type Shown = (events: AppEvent[], loading: Set<string>) => void;

function objectOf(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** What `event` is of an agent message: its start, a piece of its text, or its end (with the whole text); null for other events. */
function messagePart(event: AppEvent): { id: string; part: 'start' | 'piece' | 'end' } | null {
  const payload = objectOf(event.payload);
  if (event.kind === 'item/agentMessage/delta') return { id: typeof payload.itemId === 'string' ? payload.itemId : 'agent', part: 'piece' };
  if (event.kind !== 'item/started' && event.kind !== 'item/completed') return null;
  const item = objectOf(payload.item);
  if (item.type !== 'agentMessage' || typeof item.id !== 'string') return null;
  return { id: item.id, part: event.kind === 'item/started' ? 'start' : 'end' };
}

/**
 * The agent messages that `events` hold without their beginning: before the first of their events
 * held there is neither the message's start nor a turn's start. `whole` are those whose end (the
 * completed item, with the whole text) is held too, so that they are drawn whole; `cut` the others
 * (stopped, or cut off by a quit), which drawn from these events would show their end only.
 */
export function messagesInPart(events: AppEvent[]): { cut: Set<string>; whole: Set<string> } {
  const begun = new Set<string>();
  const cut = new Set<string>();
  const whole = new Set<string>();
  for (const event of events) {
    // Every message after a turn's start begins after it, within the events.
    if (event.kind === 'turn/started') break;
    const of = messagePart(event);
    if (!of || begun.has(of.id)) continue;
    if (of.part === 'start') begun.add(of.id);
    else if (of.part === 'end') {
      cut.delete(of.id);
      whole.add(of.id);
    } else if (!whole.has(of.id)) cut.add(of.id);
  }
  return { cut, whole };
}

/** The messages that `events` hold cut: without their beginning and without their end. */
export function cutMessages(events: AppEvent[]): Set<string> {
  return messagesInPart(events).cut;
}

/** Whether `events` hold one of the messages `ids` without its beginning. */
function holdInPart(events: AppEvent[], ids: Set<string>): boolean {
  const { cut, whole } = messagesInPart(events);
  return [...ids].some((id) => cut.has(id) || whole.has(id));
}

/** The events of `older` (a page read before `loaded`) that precede `loaded`'s earliest, in front of it. */
export function withOlder(loaded: TranscriptPage, older: TranscriptPage): TranscriptPage {
  return indexed(inFront(loaded, older));
}

/**
 * `withOlder` without the index. A long answer is read back in many pages, each put in front of
 * what was read: indexing every one of them would cost the length read so far each time.
 */
function inFront(loaded: TranscriptPage, older: TranscriptPage): TranscriptPage {
  const earliest = earliestOf(loaded);
  if (earliest === undefined) return loaded;
  const before = older.events.filter((e) => (sessionSequenceOf(e) ?? 0) < earliest);
  return { events: [...before, ...loaded.events], hasOlder: older.hasOlder };
}

function earliestOf(page: TranscriptPage): number | undefined {
  for (const event of page.events) {
    const sequence = sessionSequenceOf(event);
    if (sequence !== null) return sequence;
  }
  return undefined;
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
  // The pages, newest first, each from below the earliest event of those before it; put in front at once.
  let older: TranscriptPage = { events: [], hasOlder: true };
  for (const answer of answers) {
    const page = pageRead(answer, OLDER_LIMIT);
    older = older.events.length === 0 ? page : inFront(older, page);
    if (!older.hasOlder) break;
  }
  return inFront(loaded, older);
}

/**
 * `page` with older pages in front until the messages `ids`, which it holds cut, begin in it;
 * `shown` hears of the page before each further read (a long answer may take many). Where a
 * search told that they begin above `reach`, each read takes as many pages as reach there (up to
 * READ_AHEAD); below it, or without it, one page, then twice as many each time. A message that
 * the pages read hold cut in their turn (the stopped answer before) is not read back for it.
 */
async function readBackTo(reader: TranscriptReader, sessionId: string, page: TranscriptPage, ids: Set<string>, shown?: (page: TranscriptPage) => void, reach?: number): Promise<TranscriptPage> {
  const stillCut = () => {
    const cut = cutMessages(page.events);
    return [...ids].some((id) => cut.has(id));
  };
  for (let ahead = 1; page.hasOlder && stillCut(); ahead = Math.min(READ_AHEAD, 2 * ahead)) {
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

/** Probes read at once while finding where a message begins, and the events each reads. */
const PROBES = 16;
const PROBE_EVENTS = 4;
/** How close below a message's start the search comes before the page ending there is read. */
const NEAR = 100;

/**
 * The events just before the messages `ids` begin (`page` holds them without their beginning),
 * read without reading the messages themselves: a search over the session sequences below
 * `page`, each round reading a few events below each of several bounds spread over the sequences
 * still in doubt. A bound with an event of the messages at or just below it lies after their
 * start, one without lies before it (other events among their pieces only make the search end
 * above their start, and the page read then lies inside them). Answers the page of the events
 * below the sequence found (up to TAIL_LIMIT − 1 of them, with that one), and a sequence below
 * which none of the messages lie.
 */
async function beforeStart(reader: TranscriptReader, sessionId: string, page: TranscriptPage, ids: Set<string>): Promise<{ page: TranscriptPage; below: number }> {
  let lo = 0; // no event of the messages at or below
  let hi = earliestOf(page) ?? 1; // an event of them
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
        const of = messagePart(event);
        const sequence = sessionSequenceOf(event);
        if (!of || !ids.has(of.id) || sequence === null) continue;
        if (piece === null) piece = sequence;
        if (of.part === 'start' && sequence <= above) {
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
  const before = pageRead(await reader.before(sessionId, hi + 1, TAIL_LIMIT), TAIL_LIMIT);
  return { page: before, below: found || hi - lo <= NEAR ? lo : 0 };
}

/**
 * `page` from after the last event of every agent message that it holds in part, where older
 * events exist: a page read at an arbitrary place then starts with no message in part (what it
 * holds of a message begun before it would draw that message's end only, or, for a completed
 * one, draw it without its prompt). At the conversation's start there is nothing to leave out.
 */
function fromWholeMessages(page: TranscriptPage): TranscriptPage {
  if (!page.hasOlder) return page;
  const begun = new Set<string>();
  let after = 0;
  for (let at = 0; at < page.events.length; at += 1) {
    const event = page.events[at];
    // Every message after a turn's start begins after it.
    if (event.kind === 'turn/started') break;
    const of = messagePart(event);
    if (!of) continue;
    if (of.part === 'start') begun.add(of.id);
    else if (!begun.has(of.id)) after = at + 1;
  }
  if (after === 0) return page;
  // The rest of that message's turn goes too (its end would say that a turn whose answer is not
  // shown was stopped): the page begins with the next turn, at its prompt.
  let next = after;
  while (next < page.events.length && !startsTurn(page.events[next])) next += 1;
  return { events: page.events.slice(next < page.events.length ? next : after), hasOlder: true };
}

/** Whether a turn begins with `event`: the user's prompt, or the turn's start where no prompt came before it. */
function startsTurn(event: AppEvent): boolean {
  return event.kind === 'turn/started' || (event.kind === 'message.created' && objectOf(event.payload).role === 'user');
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
 * `page` read back until the messages `cut`, which it holds cut, begin in it. Their text is in
 * their pieces only, so every piece is read. With `shown`, where they begin is searched for first,
 * the events found there (their prompt) shown at once with the messages as loading, and the pages
 * down to their start then read several at once.
 */
async function readCut(reader: TranscriptReader, sessionId: string, page: TranscriptPage, cut: Set<string>, shown?: Shown): Promise<TranscriptPage> {
  if (!shown) return readBackTo(reader, sessionId, page, cut);
  const show = (partial: TranscriptPage, before: TranscriptPage | null) => {
    const events = shownWith(partial, before);
    shown(events, new Set([...cutMessages(partial.events), ...cutMessages(events)]));
  };
  show(page, null);
  // A reader that fails here fails the reading of the pages too, which tells it.
  const found = await beforeStart(reader, sessionId, page, cut)
    .then((f) => ({ ...f, page: fromWholeMessages(f.page) }))
    .catch(() => null);
  if (found) show(page, found.page);
  const read = await readBackTo(reader, sessionId, page, cut, (partial) => show(partial, found?.page ?? null), found?.below);
  // The events found stay in front of the pages read where they reach lower, unless they would cut a message there.
  const earliest = earliestOf(read);
  const first = found ? earliestOf(found.page) : undefined;
  if (!found || earliest === undefined || first === undefined || first >= earliest) return read;
  const merged = inFront(read, found.page);
  return holdInPart(merged.events, cut) ? read : merged;
}

/**
 * `page` with what lies before the whole messages `whole` (held without their beginning) in
 * front: where they begin is searched for, and the events from their start down are put in front
 * of `page`, their pieces between left unread (their end holds their whole text). A search that
 * ended above their start (other events among their pieces) is made again from there.
 */
async function jumpToStart(reader: TranscriptReader, sessionId: string, page: TranscriptPage, whole: Set<string>): Promise<TranscriptPage> {
  let read = page;
  while (read.hasOlder && holdInPart(read.events, whole)) {
    const found = await beforeStart(reader, sessionId, read, whole);
    const next = inFront(read, found.page);
    // A reader that gave nothing before the earliest event has nothing more to give.
    if (next.events.length === read.events.length) return next;
    read = next;
  }
  return read;
}

/**
 * `page` read back until every message it holds in part begins in it, and from after the last
 * event of the messages that the events read hold in part in their turn (the answers before,
 * left for the next read): what is drawn from it begins with whole entries. A cut message is read
 * back piece by piece (`readCut`), a whole one is not (`jumpToStart`).
 */
async function reachStarts(reader: TranscriptReader, sessionId: string, page: TranscriptPage, shown?: Shown): Promise<TranscriptPage> {
  const { cut, whole } = messagesInPart(page.events);
  if (!page.hasOlder || (cut.size === 0 && whole.size === 0)) return page;
  let read = cut.size > 0 ? await readCut(reader, sessionId, page, cut, shown) : page;
  read = await jumpToStart(reader, sessionId, read, whole);
  // Where the reader gave out before a message's start, what was read is kept as it is.
  return holdInPart(read.events, new Set([...cut, ...whole])) ? read : fromWholeMessages(read);
}

/**
 * The newest page of a conversation, reaching back to the first event of every message it holds
 * part of. `shown` hears, while more is read, of the events to show and of the messages among them
 * that still load. A long answer cut off at its end may take many pages to read back to its start:
 * first the events just before its start (its prompt) are found and shown, then the pages down to
 * that start are read, several at once. A completed answer is whole in its end: the events before
 * its start (its prompt) are found and put in front, its pieces between left unread. The page then
 * begins with no message in part; older pages, and the answers in them, are read when the reader
 * asks for them, however many answers before the newest were cut.
 */
export async function loadTail(reader: TranscriptReader, sessionId: string, shown?: Shown): Promise<TranscriptPage> {
  const tail = pageRead(await reader.tail(sessionId, TAIL_LIMIT), TAIL_LIMIT);
  const { cut, whole } = messagesInPart(tail.events);
  // The tail shows while the start of the completed answer it ends with is searched for.
  if (tail.hasOlder && cut.size === 0 && whole.size > 0) shown?.(tail.events, new Set());
  return indexed(await reachStarts(reader, sessionId, tail, shown));
}

/** Whether `page` holds, before the earliest event of `loaded`, events that draw an entry. */
function drawsBefore(page: TranscriptPage, loaded: TranscriptPage): boolean {
  const earliest = earliestOf(loaded);
  const front = earliest === undefined ? page.events : page.events.filter((e) => (sessionSequenceOf(e) ?? 0) < earliest);
  return foldEvents(front).length > 0;
}

/**
 * The loaded transcript with older events in front, read until they draw an entry before the
 * earliest one drawn, or reach the conversation's start: the page before its earliest event, read
 * back to the start of every message it holds in part (as the tail is), and where that drew
 * nothing (events that no entry shows), twice as many pages each time. `shown` as for `loadTail`.
 * The answer is put in front of the transcript as it is by then with `withOlder`, which indexes it.
 */
export async function loadOlder(reader: TranscriptReader, sessionId: string, loaded: TranscriptPage, shown?: Shown): Promise<TranscriptPage> {
  let page = loaded;
  for (let ahead = 1; page.hasOlder; ahead = Math.min(READ_AHEAD, 2 * ahead)) {
    const older = await pagesBefore(reader, sessionId, page, ahead);
    // A reader that gave nothing before the earliest event has nothing more to give.
    if (older.events.length === page.events.length) return older;
    page = await reachStarts(reader, sessionId, older, shown);
    if (drawsBefore(page, loaded)) break;
  }
  return page;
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
