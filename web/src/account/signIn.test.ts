import { describe, expect, it, vi } from 'vitest';
import { SIGN_IN_POLL_MS, signIn, type Clock } from './signIn';

function fakeClock(onSleep: (n: number) => void = () => undefined): Clock & { waits: number[] } {
  const waits: number[] = [];
  return { waits, sleep: async (ms) => { waits.push(ms); onSleep(waits.length); } };
}

describe('account sign-in', () => {
  it.each([
    [['pending', 'pending', 'active'], 'active', 3],
    [[{ status: 'pending' }, { status: 'Expired' }], 'expired', 2],
  ])('polls every 4 s until the account answers %j', async (answers, outcome, polls) => {
    const poll = vi.fn();
    for (const a of answers) poll.mockResolvedValueOnce(a);
    const services = { begin: vi.fn(async () => null), poll, cancel: vi.fn(async () => null) };
    const clock = fakeClock();
    await expect(signIn(services, clock, new AbortController().signal)).resolves.toBe(outcome);
    expect(poll).toHaveBeenCalledTimes(polls);
    expect(clock.waits.every((ms) => ms === SIGN_IN_POLL_MS)).toBe(true);
    expect(services.cancel).not.toHaveBeenCalled();
  });

  it('stops polling and cancels the sign-in when the user cancels', async () => {
    const abort = new AbortController();
    const services = { begin: vi.fn(async () => null), poll: vi.fn(async () => 'pending'), cancel: vi.fn(async () => null) };
    const clock = fakeClock((n) => n === 2 && abort.abort());
    await expect(signIn(services, clock, abort.signal)).resolves.toBe('cancelled');
    expect(services.poll).toHaveBeenCalledTimes(1);
    expect(services.cancel).toHaveBeenCalledOnce();
  });
});
