// React hooks over the page's event subscription: one page event by name, or every application
// event unwrapped from "runtime:event". Each keeps its subscription for the component's life and
// always calls the newest handler.
import { useEffect, useRef } from 'react';

import { listen } from '../bridge/events';
import type { AppEvent } from '../generated/commands';
import { unwrapRuntimeEvent } from '../runtime/events';

/** Calls `handler` with the payload of every page event `event` while `enabled`; the newest handler is used. */
export function usePageEvent<T>(event: string, handler: (payload: T) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let unlisten: (() => Promise<void>) | null = null;
    let live = true;
    listen<T>(event, (message) => latest.current(message.payload))
      .then((fn) => {
        if (live) unlisten = fn;
        else void fn();
      })
      .catch(() => undefined);
    return () => {
      live = false;
      void unlisten?.();
    };
  }, [event, enabled]);
}

/** Calls `handler` with every application event, unwrapped; the newest handler is used. */
export function useRuntimeEvents(handler: (event: AppEvent) => void): void {
  usePageEvent<unknown>('runtime:event', (payload) => {
    const entry = unwrapRuntimeEvent(payload);
    if (entry) handler(entry.event);
  });
}
