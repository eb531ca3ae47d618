// The page's side of the window shell's command channel. The shell injects `__orvexIpc` into the
// page before any script runs; every call and listener goes through it. Outside the shell (a
// plain browser, unit tests without a fake) calls fail with SHELL_UNAVAILABLE.

export interface OrvexIpc {
  invoke(command: string, args?: unknown): Promise<unknown>;
  registerCallback(callback: (message: unknown) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __orvexIpc?: OrvexIpc;
  }
}

export const SHELL_UNAVAILABLE = 'The window shell is not available';

export function shellIpc(): OrvexIpc | undefined {
  return typeof window === 'undefined' ? undefined : window.__orvexIpc;
}

/** Calls a command of the application or an operation of the shell by name. */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = shellIpc();
  if (!ipc) return Promise.reject(SHELL_UNAVAILABLE);
  return ipc.invoke(command, args) as Promise<T>;
}
