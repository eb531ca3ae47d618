// The user's unsaved texts, for as long as the window lives: one home for every editor and input
// whose text the user would miss (the workspace AGENTS.md, a report's fields and its one-line
// inputs), each kept under a key naming what it edits. Views are mounted only while they are
// shown; a text kept here outlives them, so leaving a view, a settings tab or a report and coming
// back finds it again. The window asks before it closes while any draft differs from what is
// stored: the store keeps the shell told which ones do.
import { createContext, useCallback, useContext, useSyncExternalStore } from 'react';

import { invoke } from '../bridge/ipc';

/** One draft: its key (what it edits), its value while nothing is kept, and when it is unsaved. */
export interface DraftSlot<T> {
  key: string;
  empty: T;
  /** Whether `value` differs from what is stored (the user would lose it with the window). */
  unsaved: (value: T) => boolean;
  /** What the user would lose, in words, when it is unsaved. */
  label: string;
  /** What the user would lose of `value`, one text each, where one draft holds several (said instead of `label`). */
  labels?: (value: T) => string[];
}

interface Kept {
  value: unknown;
  unsaved: boolean;
  labels: string[];
}

export class PageDrafts {
  private readonly kept = new Map<string, Kept>();
  private readonly listeners = new Set<() => void>();

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  get<T>(slot: DraftSlot<T>): T {
    const kept = this.kept.get(slot.key);
    return kept ? (kept.value as T) : slot.empty;
  }

  /** Keeps the draft's new value; a value equal to its empty one is forgotten. */
  set<T>(slot: DraftSlot<T>, change: T | ((current: T) => T)) {
    const current = this.get(slot);
    const value = typeof change === 'function' ? (change as (current: T) => T)(current) : change;
    if (Object.is(value, current)) return;
    if (Object.is(value, slot.empty)) this.kept.delete(slot.key);
    else this.kept.set(slot.key, { value, unsaved: slot.unsaved(value), labels: slot.labels ? slot.labels(value) : [slot.label] });
    for (const listener of this.listeners) listener();
  }

  /** What closing the window would lose: the labels of the unsaved drafts, each once. */
  unsaved(): string[] {
    return [...new Set([...this.kept.values()].filter((k) => k.unsaved).flatMap((k) => k.labels))];
  }
}

/** The window's drafts; a test gives the views a store of its own. */
export const windowDrafts = new PageDrafts();
export const DraftsContext = createContext<PageDrafts>(windowDrafts);

export function usePageDrafts(): PageDrafts {
  return useContext(DraftsContext);
}

/** A draft's value and its setter, kept in the window's drafts. */
export function useDraft<T>(slot: DraftSlot<T>): [T, (change: T | ((current: T) => T)) => void] {
  const drafts = usePageDrafts();
  const value = useSyncExternalStore(drafts.subscribe, () => drafts.get(slot));
  // The slot is rebuilt on every render; its key names the draft.
  const set = useCallback((change: T | ((current: T) => T)) => drafts.set(slot, change), [drafts, slot.key]); // eslint-disable-line react-hooks/exhaustive-deps
  return [value, set];
}

/** A one-line input's text: unsaved while it holds any. */
export function textSlot(key: string, label: string): DraftSlot<string> {
  return { key, empty: '', unsaved: (text) => text.trim() !== '', label };
}

/**
 * Keeps the shell told what closing the window would lose, each time that changes; the shell
 * asks the user before such a close. A shell that cannot be told (a plain browser, a test
 * without a bridge) is left alone. Gives the function that stops telling.
 */
export function tellShellOfUnsaved(drafts: PageDrafts): () => void {
  let told: string | null = JSON.stringify([]);
  const tell = () => {
    const texts = drafts.unsaved();
    const said = JSON.stringify(texts);
    if (said === told) return;
    told = said;
    invoke('plugin:window|unsaved_texts', { texts }).catch(() => {
      told = null; // said again at the next change
    });
  };
  tell();
  return drafts.subscribe(tell);
}
