import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { DevureStatus } from '../generated/commands';
import { followDeviceStatus } from './deviceStatus';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the local model status', () => {
  it('is read every 2.5 s and, while its subscription listens, every 5 s besides; both stop together', async () => {
    const status = (phase: string) => ({ phase }) as unknown as DevureStatus;
    let reads = 0;
    let push: ((s: DevureStatus) => void) | null = null;
    let listening = true;
    const shown: string[] = [];
    const stop = followDeviceStatus(
      {
        read: async () => status(`read ${++reads}`),
        listen: async (onStatus) => {
          push = onStatus;
          return () => (listening = false);
        },
      },
      (s) => shown.push((s as unknown as { phase: string }).phase),
    );
    await vi.advanceTimersByTimeAsync(10_000);
    // Four polls at 2.5 s and two subscription reads at 5 s.
    expect(reads).toBe(6);
    push!(status('pushed'));
    expect(shown.at(-1)).toBe('pushed');

    stop();
    expect(listening).toBe(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(reads).toBe(6);
    push!(status('late'));
    expect(shown).not.toContain('late');
  });
});
