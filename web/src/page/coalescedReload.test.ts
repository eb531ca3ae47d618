import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CoalescedReload } from './coalescedReload';

/** A load whose calls wait until the test settles them; each records whether its answer was used. */
function controlledLoad() {
  const calls: { settle: (fail?: boolean) => Promise<void>; used: boolean | null }[] = [];
  const load = (stillWanted: () => boolean) =>
    new Promise<void>((resolve, reject) => {
      const call = {
        used: null as boolean | null,
        settle: async (fail = false) => {
          call.used = !fail && stillWanted();
          if (fail) reject(new Error('database is locked'));
          else resolve();
          await vi.advanceTimersByTimeAsync(0);
        },
      };
      calls.push(call);
    });
  return { calls, load };
}

describe('a coalesced reload', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps one load in flight and one behind it, no sooner than the gap, and uses each answer', async () => {
    const { calls, load } = controlledLoad();
    const reload = new CoalescedReload(load, 250);
    for (let n = 0; n < 50; n += 1) reload.request();
    expect(calls).toHaveLength(1);
    await calls[0].settle();
    expect(calls[0].used).toBe(true);
    expect(calls).toHaveLength(1); // the one behind waits for the gap
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveLength(2);
    // A load that fails still lets the next one start.
    reload.request();
    await calls[1].settle(true);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveLength(3);
    await calls[2].settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(3); // nothing asked, nothing loaded
  });

  it('drops the answer in flight when what is asked changes, and every answer once closed', async () => {
    const { calls, load } = controlledLoad();
    const reload = new CoalescedReload(load, 250);
    reload.request();
    reload.restart();
    await calls[0].settle();
    expect(calls[0].used).toBe(false);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveLength(2);
    reload.request();
    reload.close();
    await calls[1].settle();
    expect(calls[1].used).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
  });

  it('settles a request once a load started after it was used: not by the one in flight, nor by one dropped', async () => {
    const { calls, load } = controlledLoad();
    const reload = new CoalescedReload(load, 250);
    const settled: string[] = [];
    void reload.request().then(() => settled.push('first'));
    void reload.request().then(() => settled.push('second'));
    await calls[0].settle();
    expect(settled).toEqual(['first']);
    await vi.advanceTimersByTimeAsync(250);
    // What is asked changes while the second loads: its answer is dropped, the next one serves.
    reload.restart();
    await calls[1].settle();
    expect(settled).toEqual(['first']);
    await vi.advanceTimersByTimeAsync(250);
    await calls[2].settle();
    expect(settled).toEqual(['first', 'second']);
    void reload.request().then(() => settled.push('closed'));
    reload.close();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toEqual(['first', 'second', 'closed']);
  });
});
