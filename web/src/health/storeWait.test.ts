import { afterEach, describe, expect, it, vi } from 'vitest';

import { followStoreWait, onStoreOpened, STORE_WAITS_FOR_ROOM, storeOpened, storeWaitWords } from './storeWait';

const waiting = (message: string) => ({ code: 'io', message, detail: STORE_WAITS_FOR_ROOM });

describe('the store waiting for room', () => {
  afterEach(() => vi.useRealTimers());

  it('tells the wait from any other rejection', () => {
    expect(storeWaitWords(waiting('the disk holding /d is full (0 B of 16.0 MiB free)'))).toBe('the disk holding /d is full (0 B of 16.0 MiB free)');
    for (const other of [{ code: 'io', message: 'disk I/O error', detail: 'disk I/O error' }, 'the shared object state is not available', new Error('x'), null]) {
      expect(storeWaitWords(other)).toBeNull();
    }
  });

  it('asks again by itself and on Retry, one ask at a time, until the store opens', async () => {
    vi.useFakeTimers();
    const answers: Array<() => Promise<unknown>> = [
      () => Promise.reject(waiting('full (0 B free)')),
      () => Promise.reject('not shared yet'),
      () => Promise.reject(waiting('full (4.0 KiB free)')),
      () => Promise.resolve({ integrityOk: true }),
    ];
    const read = vi.fn(() => answers.shift()!());
    const words: string[] = [];
    const opened = vi.fn();
    const follower = followStoreWait(read, (w) => words.push(w), opened, 1000);

    follower.retry();
    follower.retry(); // while the first ask is out: no second one
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(words).toEqual(['full (0 B free)']);

    await vi.advanceTimersByTimeAsync(1000); // an ask whose rejection is no wait changes nothing
    await vi.advanceTimersByTimeAsync(1000);
    expect(words).toEqual(['full (0 B free)', 'full (4.0 KiB free)']);
    expect(opened).not.toHaveBeenCalled();

    follower.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(opened).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000); // it ended
    expect(read).toHaveBeenCalledTimes(4);
  });

  it('tells the workbench once the store opened, until it stops listening', () => {
    const restart = vi.fn();
    const stop = onStoreOpened(restart);
    storeOpened();
    expect(restart).toHaveBeenCalledTimes(1);
    stop();
    storeOpened();
    expect(restart).toHaveBeenCalledTimes(1);
  });
});
