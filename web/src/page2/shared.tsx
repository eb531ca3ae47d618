// Small pieces the data, visuals, reports, hosted-session and settings views share: a windowed
// list, an inline error line, the runtime event subscription and the registration check.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { listen } from '../bridge/events';
import { errorText } from '../bridge/errors';
import type { AppEvent } from '../generated/commands';
import { unwrapRuntimeEvent } from '../runtime/events';
import { rowWindow } from './windowing';

/** Whether this build answers a command; a view leaves out what it does not have. */
export { isRegistered } from '../page/registered';

/**
 * Numbers overlapping loads so that only the newest one's answer is applied: a reload started by
 * an event can finish after a later one, and its older answer must not replace the newer.
 */
export class Latest {
  private issued = 0;
  next(): number {
    this.issued += 1;
    return this.issued;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.issued;
  }
}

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

export function ErrorLine({ error }: { error: unknown }) {
  if (error === null || error === undefined) return null;
  return (
    <p className="failure" role="alert">
      {errorText(error)}
    </p>
  );
}

/** Runs an action and keeps its failure for showing; answers the action's value or undefined. */
export function useGuard(): [unknown, <T>(work: Promise<T>) => Promise<T | undefined>] {
  const [error, setError] = useState<unknown>(null);
  // One function for the component's life, so that loaders built on it stay stable.
  const guard = useCallback(async <T,>(work: Promise<T>): Promise<T | undefined> => {
    try {
      const value = await work;
      setError(null);
      return value;
    } catch (e) {
      setError(e);
      return undefined;
    }
  }, []);
  return [error, guard];
}

const ROW_HEIGHT = 28;

export function WindowedList<T>({
  items,
  render,
  height = 360,
  testId,
}: {
  items: T[];
  render: (item: T, index: number) => ReactNode;
  height?: number;
  testId?: string;
}) {
  const [scrollTop, setScrollTop] = useState(0);
  const w = rowWindow(items.length, ROW_HEIGHT, scrollTop, height);
  return (
    <div className="windowed-list" data-testid={testId} style={{ height, overflowY: 'auto' }} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <div style={{ height: w.padTop }} />
      {items.slice(w.first, w.last).map((item, i) => (
        <div key={w.first + i} className="windowed-row" style={{ height: ROW_HEIGHT }}>
          {render(item, w.first + i)}
        </div>
      ))}
      <div style={{ height: w.padBottom }} />
    </div>
  );
}
