// Small pieces the views share: loading a value, showing a failure (inline or as a toast), the
// page's toasts and number formats.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';

import { errorText } from '../bridge/errors';

export type Load<T> = { state: 'loading' } | { state: 'ready'; value: T } | { state: 'failed'; error: unknown };

/** Runs `load` when its dependencies change; `reload` runs it again. */
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]): [Load<T>, () => void] {
  const [result, setResult] = useState<Load<T>>({ state: 'loading' });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    load().then(
      (value) => live && setResult({ state: 'ready', value }),
      (error: unknown) => live && setResult({ state: 'failed', error }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, round]);
  return [result, useCallback(() => setRound((r) => r + 1), [])];
}

/** A failure shown inline; nothing while there is none. */
export function ErrorLine({ error }: { error: unknown }) {
  if (error === null || error === undefined) return null;
  return (
    <p className="error" role="alert">
      {errorText(error)}
    </p>
  );
}

export function Loaded<T>({ load, children }: { load: Load<T>; children: (value: T) => ReactNode }) {
  if (load.state === 'loading') return <p className="muted">Loading…</p>;
  if (load.state === 'failed') return <ErrorLine error={load.error} />;
  return <>{children(load.value)}</>;
}

export interface Toast {
  id: number;
  text: string;
  tone: 'error' | 'info';
}

type ShowToast = (text: string, tone?: 'error' | 'info') => void;
const ToastContext = createContext<ShowToast>(() => undefined);

export function useToast(): ShowToast {
  return useContext(ToastContext);
}

/**
 * Runs an action and keeps its failure for an inline `ErrorLine`; answers the action's value, or
 * undefined when it failed. A success clears the kept failure.
 */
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

/** Runs an action and shows its failure as a toast; answers undefined instead of throwing. */
export function useToastGuard() {
  const toast = useToast();
  return useCallback(
    async <T,>(work: Promise<T>): Promise<T | undefined> => {
      try {
        return await work;
      } catch (error) {
        toast(errorText(error), 'error');
        return undefined;
      }
    },
    [toast],
  );
}

export function ToastHost({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const show = useCallback<ShowToast>((text, tone = 'info') => {
    const id = Date.now() + Math.random();
    setToasts((list) => [...list.slice(-3), { id, text, tone }]);
    setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), 6000);
  }, []);
  return (
    <ToastContext.Provider value={show}>
      {children}
      <div className="toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={`toast ${t.tone}`} role={t.tone === 'error' ? 'alert' : 'status'}>
            {t.text}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function formatBytes(value: unknown): string {
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

export function formatNumber(value: number | null | undefined, digits = 0): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toLocaleString('en-US', { maximumFractionDigits: digits }) : '—';
}
