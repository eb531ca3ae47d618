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

  it('drops the answer in flight when what is asked changes, loading again at once, and every answer once closed', async () => {
    const { calls, load } = controlledLoad();
    const reload = new CoalescedReload(load, 250);
    const settled: string[] = [];
    void reload.request().then(() => settled.push('first'));
    // What is asked changes while the first loads: a new load starts at once and serves its caller.
    reload.restart();
    expect(calls).toHaveLength(2);
    await calls[0].settle();
    expect(calls[0].used).toBe(false);
    expect(settled).toEqual([]);
    // The dropped load's end starts nothing: an event now waits for the wanted one and the gap.
    void reload.request().then(() => settled.push('second'));
    expect(calls).toHaveLength(2);
    await calls[1].settle();
    expect(calls[1].used).toBe(true);
    expect(settled).toEqual(['first']);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveLength(3);
    await calls[2].settle();
    expect(settled).toEqual(['first', 'second']);

    void reload.request().then(() => settled.push('closed'));
    await vi.advanceTimersByTimeAsync(250);
    reload.request();
    reload.close();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toEqual(['first', 'second', 'closed']);
    await calls[3].settle();
    expect(calls[3].used).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(4);
  });
});
