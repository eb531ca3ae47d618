// A start whose store could not be opened for lack of room (a disk another file filled): the
// storage diagnostics are rejected with the words that name the disk, its free room and the files
// that take it, under a detail of their own. The page shows them and asks again, every few seconds
// and on Retry (each ask makes the application try to open the store), until the store opens; the
// workbench is then made anew (main.tsx, through storeOpened), as after any start, without a
// navigation of the document.
import { isAppError } from '../bridge/errors';

/** The detail of the rejection while the store waits for room. */
export const STORE_WAITS_FOR_ROOM = 'the store waits for room to open';

/** The words naming the full disk, when the rejection is the store's wait for room. */
export function storeWaitWords(error: unknown): string | null {
  return isAppError(error) && error.detail === STORE_WAITS_FOR_ROOM ? error.message : null;
}

const opened = new Set<() => void>();

/** Tells whoever listens that the store opened. */
export function storeOpened(): void {
  for (const listener of [...opened]) listener();
}

/** Calls `listener` whenever the store opens after a wait; returns the unsubscribe. */
export function onStoreOpened(listener: () => void): () => void {
  opened.add(listener);
  return () => opened.delete(listener);
}

export interface StoreWaitFollower {
  /** Asks again now. */
  retry: () => void;
  stop: () => void;
}

/**
 * Asks `read` (the storage diagnostics) every `everyMs` and on retry(), one ask at a time: each
 * rejection of the wait gives `onWords` the words; the first answer calls `onOpen` and ends it.
 * Any other rejection is asked again too.
 */
export function followStoreWait(read: () => Promise<unknown>, onWords: (words: string) => void, onOpen: () => void, everyMs = 3000): StoreWaitFollower {
  let stopped = false;
  let asking = false;
  const ask = () => {
    if (stopped || asking) return;
    asking = true;
    read().then(
      () => {
        asking = false;
        if (stopped) return;
        stop();
        onOpen();
      },
      (error: unknown) => {
        asking = false;
        const words = storeWaitWords(error);
        if (!stopped && words) onWords(words);
      },
    );
  };
  const timer = setInterval(ask, everyMs);
  const stop = () => {
    stopped = true;
    clearInterval(timer);
  };
  return { retry: ask, stop };
}
