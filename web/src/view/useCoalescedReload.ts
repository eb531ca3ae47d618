// A component's coalesced reload (src/page/coalescedReload.ts) for its life: every load runs the
// `load` of the newest render, so it reads what is asked for as it stands when the load starts.
import { useEffect, useMemo, useRef } from 'react';

import { CoalescedReload, type Load } from '../page/coalescedReload';

export interface Reload {
  /** An event changed what is shown: loads again, coalesced; settles once a newer answer is used. */
  request: () => Promise<void>;
  /** What is asked for changed: the answer in flight is dropped; settles once a newer answer is used. */
  restart: () => Promise<void>;
  /** The caller read newer data itself: an answer in flight, read before, is dropped and loaded again. */
  supersede: () => void;
}

/** Loads on mount and restarts whenever one of `asked` changes. */
export function useCoalescedReload(load: Load, asked: readonly unknown[]): Reload {
  const newest = useRef(load);
  newest.current = load;
  const reload = useRef<CoalescedReload | null>(null);
  useEffect(() => {
    const made = new CoalescedReload((wanted) => newest.current(wanted));
    reload.current = made;
    return () => {
      made.close();
      if (reload.current === made) reload.current = null;
    };
  }, []);
  useEffect(() => {
    void reload.current?.restart();
    // The asked-for values are the cause, whatever they are.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, asked);
  return useMemo(
    () => ({
      request: () => reload.current?.request() ?? Promise.resolve(),
      restart: () => reload.current?.restart() ?? Promise.resolve(),
      supersede: () => reload.current?.supersede(),
    }),
    [],
  );
}
