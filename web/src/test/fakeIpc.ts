// A stand-in for the shell's injected bridge: records every call and answers through a
// function the test gives, and keeps callbacks so a test can deliver events.
import type { OrvexIpc } from '../bridge/ipc';

export interface RecordedCall {
  command: string;
  args: unknown;
}

export class FakeIpc implements OrvexIpc {
  calls: RecordedCall[] = [];
  callbacks = new Map<number, (message: unknown) => void>();
  private nextCallback = 1;

  constructor(private answer: (command: string, args: unknown) => unknown = () => null) {}

  /** The page event each listening callback asked for, as the shell keeps it. */
  private listening = new Map<number, string>();

  invoke(command: string, args?: unknown): Promise<unknown> {
    this.calls.push({ command, args });
    if (command === 'plugin:event|listen') {
      const { event, handler } = args as { event: string; handler: number };
      this.listening.set(handler, event);
    }
    try {
      return Promise.resolve(this.answer(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  registerCallback(callback: (message: unknown) => void): number {
    const id = this.nextCallback++;
    this.callbacks.set(id, callback);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
    this.listening.delete(id);
  }

  /** Delivers `event` to the callbacks that listen to it (and to callbacks not tied to an event). */
  deliver(event: string, payload: unknown): void {
    for (const [id, callback] of this.callbacks) {
      const wanted = this.listening.get(id);
      if (wanted === undefined || wanted === event) callback({ event, payload });
    }
  }

  install(): this {
    window.__orvexIpc = this;
    return this;
  }
}
