// Listening to the application's events. The shell keeps the subscription; the page keeps the
// callback, which the shell reaches by its id.
import { invoke, SHELL_UNAVAILABLE, shellIpc } from './ipc';

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/** Ends the listener `eventId` of `event`. */
export function unlisten(event: string, eventId: number): Promise<void> {
  return invoke<void>('plugin:event|unlisten', { event, eventId });
}

/**
 * Delivers every emission of `event` to `handler` until the returned function is called.
 * Calling that function more than once does nothing after the first time.
 */
export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const ipc = shellIpc();
  if (!ipc) throw SHELL_UNAVAILABLE;
  const callback = ipc.registerCallback((message) => handler(message as ShellEvent<T>));
  let eventId: number;
  try {
    eventId = (await ipc.invoke('plugin:event|listen', { event, handler: callback })) as number;
  } catch (error) {
    ipc.unregisterCallback(callback);
    throw error;
  }
  let ended = false;
  return async () => {
    if (ended) return;
    ended = true;
    ipc.unregisterCallback(callback);
    await unlisten(event, eventId);
  };
}
