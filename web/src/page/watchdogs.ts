// The two turn watchdogs: a turn that shows no activity within 45 s of being sent, and a running
// turn whose activity stops for 10 minutes, are stopped and reported instead of spinning forever.

export const FIRST_ACTIVITY_MS = 45_000;
export const STALL_MS = 10 * 60_000;

export type WatchdogReason = 'turn_first_activity_timeout' | 'turn_activity_stalled';

export interface WatchdogFiring {
  sessionId: string;
  reason: WatchdogReason;
  message: string;
  code: 'provider_disconnected' | 'provider_stalled';
  event: 'provider.first_activity.timeout' | 'provider.activity.stalled';
}

export const WATCHDOG_FIRINGS: Record<WatchdogReason, Omit<WatchdogFiring, 'sessionId'>> = {
  turn_first_activity_timeout: {
    reason: 'turn_first_activity_timeout',
    message: 'This task did not begin producing activity. Check your ChatGPT connection and retry.',
    code: 'provider_disconnected',
    event: 'provider.first_activity.timeout',
  },
  turn_activity_stalled: {
    reason: 'turn_activity_stalled',
    message: 'This task stopped receiving provider activity. Check the Advanced trace and retry.',
    code: 'provider_stalled',
    event: 'provider.activity.stalled',
  },
};

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * One pair of watchdogs per conversation. `sent` arms the first-activity one; every `activity`
 * disarms it and rearms the stall one; `settled` (the turn ended) disarms both. The stall
 * watchdog fires only while `isRunning` says the conversation still runs.
 */
export class TurnWatchdogs {
  private armed = new Map<string, unknown>();

  constructor(
    private fire: (firing: WatchdogFiring) => void,
    private isRunning: (sessionId: string) => boolean,
    private timers: Timers = realTimers,
  ) {}

  sent(sessionId: string): void {
    this.arm(sessionId, FIRST_ACTIVITY_MS, 'turn_first_activity_timeout');
  }

  activity(sessionId: string): void {
    this.arm(sessionId, STALL_MS, 'turn_activity_stalled');
  }

  settled(sessionId: string): void {
    const handle = this.armed.get(sessionId);
    if (handle !== undefined) this.timers.clear(handle);
    this.armed.delete(sessionId);
  }

  dispose(): void {
    for (const id of [...this.armed.keys()]) this.settled(id);
  }

  private arm(sessionId: string, ms: number, reason: WatchdogReason): void {
    this.settled(sessionId);
    const handle = this.timers.set(() => {
      this.armed.delete(sessionId);
      if (reason === 'turn_activity_stalled' && !this.isRunning(sessionId)) return;
      this.fire({ sessionId, ...WATCHDOG_FIRINGS[reason] });
    }, ms);
    this.armed.set(sessionId, handle);
  }
}
