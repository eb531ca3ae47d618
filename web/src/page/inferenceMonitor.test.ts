import { describe, expect, it } from 'vitest';

import type { DevureInference } from '../generated/commands';
import { EMPTY_MONITOR, mergeInference } from './inferenceMonitor';

const rolling = { requestsCompleted: 1, requestsFailed: 0, requestsCancelled: 0, inputTokens: 1, outputTokens: 1, cachedTokens: 0, ttftP50Ms: 1, ttftP95Ms: 1, decodeTpsP50: 40, decodeTpsP95: 50, latencyP50Ms: 1, latencyP95Ms: 1 };
const snapshot = (decode: number | null): DevureInference => ({
  model: 'm',
  resident: true,
  residentBytes: 10,
  queueDepth: 0,
  queueCapacity: 4,
  active: decode === null ? null : ({ decodeTokensPerSecond: decode } as DevureInference['active']),
  rolling,
});

describe('inference monitor', () => {
  it('keeps the last points and prefers the running generation over the rolling median', () => {
    let state = EMPTY_MONITOR;
    for (let i = 0; i < 35; i += 1) state = mergeInference(state, snapshot(i), 30, i);
    expect(state.history).toHaveLength(30);
    expect(state.history[0].at).toBe(5);
    state = mergeInference(state, snapshot(null), 30, 99);
    expect(state.history.at(-1)?.decodeTps).toBe(40);
    expect(state.latest?.active).toBeNull();
  });
});
