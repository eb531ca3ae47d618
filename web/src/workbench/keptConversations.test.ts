import { describe, expect, it } from 'vitest';

import { defaultPreferences, loadPreferences, savePreferences, type Preferences } from '../page/preferences';
import { madeHere } from './conversationList';
import { archived, completed, movedPin, pinned, pinOrder, read, renamed, shownTitle, sidebarSections } from './keptConversations';

const size = { width: 1280, height: 800 };

/** The document as the next start of the window reads it back. */
function reloaded(p: Preferences): Preferences {
  const map = new Map<string, string>();
  const store = { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  savePreferences(store, p);
  return loadPreferences(store, size);
}

const entries = ['a', 'b', 'c', 'd'].map((id) => madeHere(id, `Listed ${id}`));
const ids = (list: Array<{ id: string }>) => list.map((e) => e.id);

describe('conversations kept in the preferences document', () => {
  it('keeps pin order, archive and rename across a reload', () => {
    let p = defaultPreferences();
    p = pinned(p, 'c', true);
    p = pinned(p, 'a', true);
    p = pinned(p, 'b', true);
    p = movedPin(p, 'b', -1); // c, b, a
    p = renamed(p, 'd', '  Release notes  ', 'Listed d');
    p = archived(p, 'd', true, new Date('2026-12-17T10:00:00Z'));
    p = reloaded(p);
    expect(pinOrder(p)).toEqual(['c', 'b', 'a']);
    expect(shownTitle(p, entries[3])).toBe('Release notes');
    expect(p.conversations.d).toMatchObject({ archived: true, archivedAt: '2026-12-17T10:00:00.000Z' });
    const sections = sidebarSections(entries, p);
    expect([ids(sections.pinned), ids(sections.recent), ids(sections.archived)]).toEqual([['c', 'b', 'a'], [], ['d']]);
  });

  it('unpins, restores and gives back the listed title', () => {
    let p = pinned(pinned(defaultPreferences(), 'a', true), 'b', true);
    p = pinned(p, 'a', false);
    p = pinned(p, 'c', true); // pinned after b, not in a's old place
    expect(pinOrder(p)).toEqual(['b', 'c']);
    expect(movedPin(p, 'b', -1)).toBe(p); // already first
    p = archived(archived(p, 'b', true), 'b', false);
    expect(p.conversations.b).toMatchObject({ archived: false, archivedAt: null, pinned: true });
    p = renamed(renamed(p, 'a', 'Mine', 'Listed a'), 'a', '   ', 'Listed a');
    expect(shownTitle(p, entries[0])).toBe('Listed a');
    expect(renamed(p, 'a', 'Listed a', 'Listed a').conversations.a.titleOverride).toBeNull();
  });

  it('lists archived conversations newest first', () => {
    let p = archived(defaultPreferences(), 'a', true, new Date('2026-01-01T00:00:00Z'));
    p = archived(p, 'c', true, new Date('2026-02-01T00:00:00Z'));
    expect(ids(sidebarSections(entries, p).archived)).toEqual(['c', 'a']);
  });

  it('marks a turn completed behind another conversation as unread until it is opened', () => {
    let p = completed(defaultPreferences(), 'a', 'b');
    p = completed(p, 'b', 'b'); // shown: not unread
    p = completed(p, 'a', null); // once
    expect(reloaded(p).unreadCompletedChats).toEqual(['a']);
    expect(read(p, 'a').unreadCompletedChats).toEqual([]);
  });
});
