import { describe, expect, it } from 'vitest';
import { rowWindow } from './windowing';

describe('row window', () => {
  it.each([
    // count, scrollTop, viewHeight -> first, last
    [10_000, 0, 400, 0, 23],
    [10_000, 28_000, 400, 992, 1023],
    [10_000, 279_600, 400, 9_977, 10_000],
    [3, 0, 400, 0, 3],
    [0, 0, 400, 0, 0],
  ])('%i rows scrolled to %i', (count, scrollTop, viewHeight, first, last) => {
    const w = rowWindow(count, 28, scrollTop, viewHeight);
    expect([w.first, w.last]).toEqual([first, last]);
    expect(w.padTop + (w.last - w.first) * 28 + w.padBottom).toBe(count * 28);
  });
});
