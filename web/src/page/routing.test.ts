import { describe, expect, it } from 'vitest';

import type { AppEvent } from '../generated/commands';
import { routeRuntimeEvent } from './routing';

const event = (fields: Partial<AppEvent>): AppEvent =>
  ({ schemaVersion: 'orvex.desktop-app-event.v1', sequence: 1, eventId: 'evt', source: 'system', kind: 'x', payload: {}, createdAt: 't', ...fields }) as AppEvent;

describe('runtime event routing', () => {
  it.each([
    ['an agent event with a session', { source: 'codex', sessionId: 's1', kind: 'item/agentMessage/delta' }, 'agent'],
    ['an approval from another source', { source: 'system', sessionId: 's1', kind: 'approval.requested' }, 'agent'],
    ['an agent event without a session', { source: 'codex', kind: 'turn/started' }, 'other'],
    ['a hosted research agent event', { source: 'vantel', sessionId: 's2', kind: 'run.started' }, 'vantel'],
    ['a visual event', { kind: 'visual.updated' }, 'visuals'],
    ['a report event', { kind: 'report.sealed' }, 'reports'],
    ['an optimizer event', { kind: 'optimizer.run.updated' }, 'optimizers'],
    ['anything else', { kind: 'runtime.ready' }, 'other'],
  ] as const)('routes %s', (_name, fields, group) => {
    expect(routeRuntimeEvent({ origin: 'desktop', payload: event(fields as Partial<AppEvent>) })?.group).toBe(group);
  });

  it('routes a bare event like a wrapped one and builds the notification', () => {
    const bare = event({ source: 'codex', sessionId: 's1', sessionSequence: 7, kind: 'item/agentMessage/delta', payload: { delta: 'hi' } });
    for (const payload of [bare, { origin: 'provider', payload: bare }]) {
      const routed = routeRuntimeEvent(payload);
      expect(routed?.group).toBe('agent');
      expect(routed && routed.group === 'agent' && routed.notification).toEqual({
        sessionId: 's1',
        method: 'item/agentMessage/delta',
        params: { delta: 'hi' },
        sessionSequence: 7,
      });
    }
  });

  it('gives a notification empty params when the payload is not an object', () => {
    const routed = routeRuntimeEvent(event({ source: 'codex', sessionId: 's1', kind: 'turn/completed', payload: 'done' as never }));
    expect(routed?.group === 'agent' && routed.notification.params).toEqual({});
    expect(routeRuntimeEvent('text')).toBeNull();
  });
});
