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

  invoke(command: string, args?: unknown): Promise<unknown> {
    this.calls.push({ command, args });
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
  }

  deliver(event: string, payload: unknown): void {
    for (const callback of this.callbacks.values()) callback({ event, payload });
  }

  install(): this {
    window.__orvexIpc = this;
    return this;
  }
}
