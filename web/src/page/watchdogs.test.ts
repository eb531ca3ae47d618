import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FIRST_ACTIVITY_MS, STALL_MS, TurnWatchdogs, type WatchdogFiring } from './watchdogs';

describe('turn watchdogs', () => {
  let fired: WatchdogFiring[];
  let running: Set<string>;
  let dogs: TurnWatchdogs;

  beforeEach(() => {
    vi.useFakeTimers();
    fired = [];
    running = new Set(['s']);
    dogs = new TurnWatchdogs((f) => fired.push(f), (id) => running.has(id));
  });
  afterEach(() => vi.useRealTimers());

  it('fires the first-activity watchdog 45 s after a send with no activity', () => {
    dogs.sent('s');
    vi.advanceTimersByTime(FIRST_ACTIVITY_MS - 1);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fired).toEqual([
      {
        sessionId: 's',
        reason: 'turn_first_activity_timeout',
        code: 'provider_disconnected',
        event: 'provider.first_activity.timeout',
        message: 'This task did not begin producing activity. Check your ChatGPT connection and retry.',
      },
    ]);
  });

  it('rearms the stall watchdog on every activity and fires it only while the turn runs', () => {
    dogs.sent('s');
    vi.advanceTimersByTime(30_000);
    dogs.activity('s');
    vi.advanceTimersByTime(STALL_MS - 1000);
    dogs.activity('s');
    vi.advanceTimersByTime(STALL_MS - 1);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fired.map((f) => [f.reason, f.code])).toEqual([['turn_activity_stalled', 'provider_stalled']]);

    dogs.activity('s');
    running.clear();
    vi.advanceTimersByTime(STALL_MS);
    expect(fired).toHaveLength(1);
  });

  it('stops watching when the turn ends, per conversation', () => {
    dogs.sent('s');
    dogs.sent('t');
    dogs.settled('s');
    vi.advanceTimersByTime(FIRST_ACTIVITY_MS);
    expect(fired.map((f) => f.sessionId)).toEqual(['t']);
  });
});
