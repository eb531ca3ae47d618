// A conversation's transcript as the page loads it: the newest events first, older pages on
// demand. A page is asked for one event more than it shows, so a full answer tells that older
// events exist without another call. Only a few transcripts stay loaded at once.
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
  return { events: hasOlder ? events.slice(events.length - (limit - 1)) : events, hasOlder };
}

export interface TranscriptReader {
  tail(sessionId: string, limit: number): Promise<AppEvent[]>;
  before(sessionId: string, beforeSequence: number, limit: number): Promise<AppEvent[]>;
}

export async function loadTail(reader: TranscriptReader, sessionId: string): Promise<TranscriptPage> {
  return pageOf(await reader.tail(sessionId, TAIL_LIMIT), TAIL_LIMIT);
}

/** The loaded transcript with the page before its earliest event in front. */
export async function loadOlder(reader: TranscriptReader, sessionId: string, loaded: TranscriptPage): Promise<TranscriptPage> {
  const earliest = loaded.events.map(sessionSequenceOf).find((s): s is number => s !== null);
  if (!loaded.hasOlder || earliest === undefined) return loaded;
  const page = pageOf(await reader.before(sessionId, earliest, OLDER_LIMIT), OLDER_LIMIT);
  const older = page.events.filter((e) => (sessionSequenceOf(e) ?? 0) < earliest);
  return { events: [...older, ...loaded.events], hasOlder: page.hasOlder };
}

/** Adds a live event to a loaded transcript once, in sequence order. */
export function appendLive(loaded: TranscriptPage, event: AppEvent): TranscriptPage {
  const sequence = sessionSequenceOf(event);
  if (sequence === null) return { ...loaded, events: [...loaded.events, event] };
  if (loaded.events.some((e) => sessionSequenceOf(e) === sequence)) return loaded;
  const last = loaded.events.length ? sessionSequenceOf(loaded.events[loaded.events.length - 1]) : null;
  if (last === null || sequence > last) return { ...loaded, events: [...loaded.events, event] };
  return { ...loaded, events: ascending([...loaded.events, event]) };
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
