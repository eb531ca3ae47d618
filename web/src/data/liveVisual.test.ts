import { describe, expect, it } from 'vitest';
import type { ContainerDeployment } from '../generated/commands';
import { liveVisualRequest } from './liveVisual';

const base = {
  id: 'ctr_1', name: 'Math env', location: 'local', status: 'ready', baseUrl: 'http://127.0.0.1:1', poolId: null,
  taskFamily: 'math', lastRolloutId: null, health: null, createdAt: '', updatedAt: '',
} as const;

describe('live visual of a registered container', () => {
  it('is made only when the metadata names a live-evaluation template', () => {
    for (const metadata of [null, {}, { liveEval: {} }, { liveEval: { templateId: '' } }, { liveEval: 'x' }]) {
      expect(liveVisualRequest({ ...base, metadata } as ContainerDeployment)).toBeNull();
    }
  });

  it('waits for the first rollout on an empty inline stream', () => {
    const request = liveVisualRequest({ ...base, metadata: { liveEval: { templateId: 'live.eval.v1' } } } as ContainerDeployment);
    expect(request).toMatchObject({
      templateId: 'live.eval.v1',
      title: 'Math env',
      bindings: { slots: [{ slot: 'stream', kind: 'inline', data: { events: [] } }] },
      metadata: { containerId: 'ctr_1', family: 'math', streamState: 'awaiting_rollout_prepare' },
    });
  });
});
