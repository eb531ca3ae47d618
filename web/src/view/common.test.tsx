import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useGuard } from './common';

describe('guarded actions', () => {
  it('keep one guard across renders, so loaders built on it do not run again on every render', async () => {
    const hook = renderHook(() => useGuard());
    const first = hook.result.current[1];
    await act(async () => {
      await first(Promise.reject({ code: 'internal', message: 'boom', detail: '' }));
    });
    expect(hook.result.current[0]).toMatchObject({ message: 'boom' });
    expect(hook.result.current[1]).toBe(first);
    await act(async () => {
      expect(await first(Promise.resolve(7))).toBe(7);
    });
    expect(hook.result.current[0]).toBeNull();
  });
});
