// What the page keeps about each conversation in its preferences document, never in the
// database: a title of the user's own, the pinned ones in their order, the archived ones, and
// the conversations whose turn completed while another was shown (unread). Every function
// answers a new document and leaves the given one as it was.
import type { ConversationPreferences, Preferences } from '../page/preferences';
import type { ConversationEntry } from './conversationList';

const MAX_PIN_ORDER = 1000000;

const BLANK: ConversationPreferences = { titleOverride: null, pinned: false, pinOrder: 0, archived: false, archivedAt: null };

function kept(p: Preferences, id: string): ConversationPreferences {
  return p.conversations[id] ?? BLANK;
}

function withKept(p: Preferences, id: string, change: Partial<ConversationPreferences>): Preferences {
  return { ...p, conversations: { ...p.conversations, [id]: { ...kept(p, id), ...change } } };
}

/** The shown title: the user's own when set, else the listed one. */
export function shownTitle(p: Preferences, entry: Pick<ConversationEntry, 'id' | 'title'>): string {
  return p.conversations[entry.id]?.titleOverride ?? entry.title;
}

/** Renames a conversation; a blank title (or the listed one) goes back to the listed title. */
export function renamed(p: Preferences, id: string, title: string, listedTitle: string): Preferences {
  const text = title.trim();
  return withKept(p, id, { titleOverride: text === '' || text === listedTitle ? null : text });
}

/** Pins a conversation last among the pinned ones, or unpins it. */
export function pinned(p: Preferences, id: string, pin: boolean): Preferences {
  if (!pin) return withKept(p, id, { pinned: false, pinOrder: 0 });
  if (kept(p, id).pinned) return p;
  const orders = Object.values(p.conversations).filter((c) => c.pinned).map((c) => c.pinOrder);
  const next = Math.min(MAX_PIN_ORDER, orders.length ? Math.max(...orders) + 1 : 0);
  return withKept(p, id, { pinned: true, pinOrder: next });
}

/** The pinned conversations' ids, first to last. */
export function pinOrder(p: Preferences): string[] {
  return Object.entries(p.conversations)
    .filter(([, c]) => c.pinned)
    .sort(([a, x], [b, y]) => x.pinOrder - y.pinOrder || a.localeCompare(b))
    .map(([id]) => id);
}

/** Moves a pinned conversation one place up (-1) or down (+1); the pinned ones are numbered 0, 1, ... again. */
export function movedPin(p: Preferences, id: string, by: -1 | 1): Preferences {
  const order = pinOrder(p);
  const at = order.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= order.length) return p;
  [order[at], order[to]] = [order[to], order[at]];
  return order.reduce((doc, pid, index) => withKept(doc, pid, { pinOrder: index }), p);
}

/** Archives a conversation (at `now`) or restores it. */
export function archived(p: Preferences, id: string, archive: boolean, now: Date = new Date()): Preferences {
  return withKept(p, id, archive ? { archived: true, archivedAt: now.toISOString() } : { archived: false, archivedAt: null });
}

/** A conversation's turn completed: unread unless it is the one shown. */
export function completed(p: Preferences, id: string, shownId: string | null): Preferences {
  if (id === shownId || p.unreadCompletedChats.includes(id)) return p;
  return { ...p, unreadCompletedChats: [...p.unreadCompletedChats, id] };
}

/** A conversation was opened: no longer unread. */
export function read(p: Preferences, id: string): Preferences {
  return p.unreadCompletedChats.includes(id) ? { ...p, unreadCompletedChats: p.unreadCompletedChats.filter((u) => u !== id) } : p;
}

export interface SidebarSections {
  pinned: ConversationEntry[];
  recent: ConversationEntry[];
  /** Newest archived first. */
  archived: ConversationEntry[];
}

/** The sidebar's sections: pinned in their order, the rest as listed, archived apart. */
export function sidebarSections(entries: ConversationEntry[], p: Preferences): SidebarSections {
  const isArchived = (e: ConversationEntry) => kept(p, e.id).archived;
  const order = pinOrder(p);
  const live = entries.filter((e) => !isArchived(e));
  return {
    pinned: live.filter((e) => kept(p, e.id).pinned).sort((a, b) => order.indexOf(a.id) - order.indexOf(b.id)),
    recent: live.filter((e) => !kept(p, e.id).pinned),
    archived: entries.filter(isArchived).sort((a, b) => (kept(p, b.id).archivedAt ?? '').localeCompare(kept(p, a.id).archivedAt ?? '')),
  };
}
