import { describe, expect, it } from 'vitest';

import { inferenceRailOpen, RAIL_DEFAULT_KEY, RAIL_OPEN_KEY, setInferenceRailOpen } from './inferenceRail';

function memory(entries: Array<[string, string]> = []) {
  const map = new Map(entries);
  return { map, getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

describe('the inference rail', () => {
  it('opens by default once, then stays as the user left it', () => {
    const store = memory([[RAIL_OPEN_KEY, '0']]); // an older page's closed rail does not stop the first default
    expect(inferenceRailOpen(store)).toBe(true);
    expect(store.map.get(RAIL_DEFAULT_KEY)).toBe('1');
    setInferenceRailOpen(store, false);
    expect(inferenceRailOpen(store)).toBe(false);
    expect(store.map.get(RAIL_OPEN_KEY)).toBe('0');
    setInferenceRailOpen(store, true);
    expect(inferenceRailOpen(store)).toBe(true);
  });
});
