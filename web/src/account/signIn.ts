// The browser sign-in: after it begins, the page asks every 4 seconds until the account is
// active or the request has expired, or the user cancels.
export const SIGN_IN_POLL_MS = 4_000;

export type SignInOutcome = 'active' | 'expired' | 'cancelled';

export interface SignInServices {
  begin(): Promise<unknown>;
  poll(): Promise<unknown>;
  cancel(): Promise<unknown>;
}

export interface Clock {
  sleep(ms: number, signal: AbortSignal): Promise<void>;
}

/** The sign-in state an answer carries ("status", "state" or "phase"), lower case. */
export function signInState(answer: unknown): string {
  if (typeof answer === 'string') return answer.toLowerCase();
  if (typeof answer === 'object' && answer !== null) {
    const a = answer as Record<string, unknown>;
    for (const key of ['status', 'state', 'phase']) {
      if (typeof a[key] === 'string') return (a[key] as string).toLowerCase();
    }
  }
  return '';
}

export async function signIn(services: SignInServices, clock: Clock, signal: AbortSignal): Promise<SignInOutcome> {
  await services.begin();
  while (!signal.aborted) {
    await clock.sleep(SIGN_IN_POLL_MS, signal);
    if (signal.aborted) break;
    const state = signInState(await services.poll());
    if (state === 'active' || state === 'expired') return state;
  }
  await services.cancel().catch(() => undefined);
  return 'cancelled';
}

export const realClock: Clock = {
  sleep: (ms, signal) =>
    new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      signal.addEventListener('abort', () => {
        clearTimeout(timer);
        resolve();
      });
    }),
};
