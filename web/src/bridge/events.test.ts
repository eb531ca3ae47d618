import { afterEach, describe, expect, it, vi } from 'vitest';

import { FakeIpc } from '../test/fakeIpc';
import { listen } from './events';

afterEach(() => {
  delete window.__orvexIpc;
});

describe('listen', () => {
  it('delivers emissions until unlistened, and unlistens once', async () => {
    const ipc = new FakeIpc((command) => (command === 'plugin:event|listen' ? 41 : null)).install();
    const handler = vi.fn();
    const stop = await listen('runtime:event', handler);

    const [listenCall] = ipc.calls;
    expect(listenCall.command).toBe('plugin:event|listen');
    const { event, handler: callbackId } = listenCall.args as { event: string; handler: number };
    expect(event).toBe('runtime:event');
    expect(ipc.callbacks.has(callbackId)).toBe(true);

    ipc.deliver('runtime:event', { n: 1 });
    expect(handler).toHaveBeenCalledWith({ event: 'runtime:event', payload: { n: 1 } });

    await stop();
    await stop();
    expect(ipc.callbacks.size).toBe(0);
    expect(ipc.calls.slice(1)).toEqual([{ command: 'plugin:event|unlisten', args: { event: 'runtime:event', eventId: 41 } }]);
    ipc.deliver('runtime:event', { n: 2 });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('drops its callback when the shell refuses the listener', async () => {
    const ipc = new FakeIpc(() => {
      throw 'invalid event name `bad name`';
    }).install();
    await expect(listen('bad name', () => undefined)).rejects.toBe('invalid event name `bad name`');
    expect(ipc.callbacks.size).toBe(0);
  });
});
