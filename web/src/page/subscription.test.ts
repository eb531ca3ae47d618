import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { Status } from '../generated/commands';
import { markNeedsSignIn, SIGN_IN_POLL_MS, SubscriptionSignIn, type SubscriptionPort } from './subscription';

const status = (state: Status['state']): Status =>
  ({ state, action: 'wait', canUseModels: state === 'ready' || state === 'expiring', guidance: '', configured: state === 'ready', accountHint: null, lastRefresh: null, expiresAt: null }) as Status;

function port(states: Array<Status['state']>): SubscriptionPort & { status: ReturnType<typeof vi.fn> } {
  let at = 0;
  return {
    begin: vi.fn(async () => ({ authorizeUrl: 'https://auth.example/authorize', mode: 'auto' })),
    status: vi.fn(async () => status(states[Math.min(at++, states.length - 1)])),
    completeManual: vi.fn(async () => status('ready')),
    cancel: vi.fn(async () => null),
    disconnect: vi.fn(async () => null),
  };
}

describe('ChatGPT subscription sign-in', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([['ready'], ['refresh_failed']] as const)('polls every 750 ms after begin until %s, then stops', async (last) => {
    const p = port(['authenticating', 'authenticating', last]);
    const signIn = new SubscriptionSignIn(p);
    await signIn.begin();
    expect(signIn.current().attempt?.authorizeUrl).toBe('https://auth.example/authorize');
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(SIGN_IN_POLL_MS);
    expect(p.status).toHaveBeenCalledTimes(3);
    expect(signIn.current()).toMatchObject({ attempt: null, status: { state: last } });
    await vi.advanceTimersByTimeAsync(SIGN_IN_POLL_MS * 4);
    expect(p.status).toHaveBeenCalledTimes(3);
    signIn.dispose();
  });

  it('stops polling on cancel and reads the status once more', async () => {
    const p = port(['authenticating', 'authenticating', 'authenticating', 'disconnected']);
    const signIn = new SubscriptionSignIn(p);
    await signIn.begin();
    await vi.advanceTimersByTimeAsync(SIGN_IN_POLL_MS);
    await signIn.cancel();
    expect(p.cancel).toHaveBeenCalledTimes(1);
    const calls = p.status.mock.calls.length;
    await vi.advanceTimersByTimeAsync(SIGN_IN_POLL_MS * 4);
    expect(p.status.mock.calls.length).toBe(calls);
    expect(signIn.current().attempt).toBeNull();
    signIn.dispose();
  });

  it('marks the subscription as needing sign-in until a status can use the models', async () => {
    const p = port(['expired', 'ready']);
    const signIn = new SubscriptionSignIn(p);
    markNeedsSignIn();
    expect(signIn.current().needsSignIn).toBe(true);
    await signIn.refresh();
    expect(signIn.current().needsSignIn).toBe(true);
    await signIn.refresh();
    expect(signIn.current().needsSignIn).toBe(false);
    signIn.dispose();
  });
});
