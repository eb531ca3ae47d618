import { describe, expect, it } from 'vitest';

import { unwrapRuntimeEvent, withEvent, type AppEvent, type RuntimeEvent } from './events';

const event: AppEvent = {
  schemaVersion: 1,
  sequence: 7,
  source: 'system',
  kind: 'runtime.ready',
  payload: { schemaVersion: 19 },
  createdAt: '2026-01-02T03:04:05.000+00:00',
};

describe('runtime events', () => {
  it('unwrap the origin wrapper and accept bare events alike', () => {
    expect(unwrapRuntimeEvent({ origin: 'desktop', payload: event })).toEqual({ origin: 'desktop', event });
    expect(unwrapRuntimeEvent(event)).toEqual({ origin: null, event });
    // A wrapper whose payload is not an event is itself taken as the event.
    const odd = { origin: 'provider', payload: { kind: 'x' } };
    expect(unwrapRuntimeEvent(odd)).toEqual({ origin: null, event: odd });
    expect(unwrapRuntimeEvent('text')).toBeNull();
    expect(unwrapRuntimeEvent(null)).toBeNull();
    expect(unwrapRuntimeEvent([event])).toBeNull();
  });

  it('keep the newest first, up to the limit', () => {
    let list: RuntimeEvent[] = [];
    for (let sequence = 1; sequence <= 5; sequence += 1) {
      list = withEvent(list, { origin: null, event: { ...event, sequence } }, 3);
    }
    expect(list.map((entry) => entry.event.sequence)).toEqual([5, 4, 3]);
  });
});
