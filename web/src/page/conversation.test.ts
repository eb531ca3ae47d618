import { describe, expect, it } from 'vitest';

import type { AppEvent } from '../generated/commands';
import { approvalDecision, foldEvents, pendingApprovals, statusOf } from './conversation';
import { drainsQueue, enqueue, enterOutcome, firstQueued, withoutQueued } from './promptQueue';

let sequence = 0;
const codex = (kind: string, payload: unknown, source = 'codex'): AppEvent =>
  ({ schemaVersion: 'v1', sequence: ++sequence, sessionSequence: sequence, eventId: `e${sequence}`, sessionId: 's', source, kind, payload, createdAt: 't' }) as AppEvent;

describe('conversation transcript', () => {
  it('streams an agent message from deltas and settles it on completion', () => {
    const events = [
      codex('message.created', { role: 'user', text: 'list files', clientMessageId: 'local-1' }),
      codex('turn/started', {}),
      codex('item/agentMessage/delta', { itemId: 'm1', delta: '# Files\n' }),
      codex('item/agentMessage/delta', { itemId: 'm1', delta: '- a.txt' }),
    ];
    const local = [{ kind: 'user' as const, id: 'local-1', text: 'list files', pending: true }];
    const streaming = foldEvents(events, local);
    expect(streaming).toEqual([
      { kind: 'user', id: 'local-1', text: 'list files' },
      { kind: 'agent', id: 'm1', text: '# Files\n- a.txt', done: false },
    ]);
    expect(statusOf(events)).toBe('running');

    const done = foldEvents([codex('item/completed', { item: { type: 'agentMessage', id: 'm1', text: '# Files\n- a.txt\n' } }), codex('turn/completed', {})], streaming);
    expect(done[1]).toEqual({ kind: 'agent', id: 'm1', text: '# Files\n- a.txt\n', done: true });
    expect(statusOf([...events, codex('turn/completed', {})])).toBe('ready');
  });

  it('shows an approval as pending until it is granted, and waits meanwhile', () => {
    const requested = [
      codex('turn/started', {}),
      codex('approval.requested', { approvalId: 'ap1', kind: 'shell_command', command: ['rm', '-rf', 'build'], alwaysSupported: true }, 'system'),
    ];
    const items = foldEvents(requested);
    expect(pendingApprovals(items).map((a) => [a.approvalId, a.summary, a.alwaysSupported])).toEqual([['ap1', 'rm -rf build', true]]);
    expect(statusOf(requested)).toBe('waiting');
    const granted = [...requested, codex('approval.granted', { approvalId: 'ap1', decision: 'once' }, 'system')];
    expect(pendingApprovals(foldEvents(granted))).toEqual([]);
    expect(statusOf(granted)).toBe('running');
  });

  it.each([
    [{ kind: 'approve' as const }, 'once'],
    [{ kind: 'approve' as const, decision: 'always' as const }, 'always'],
    [{ kind: 'reject' as const }, 'reject'],
  ])('maps the control %o to the decision %s', (control, decision) => {
    expect(approvalDecision(control)).toBe(decision);
  });

  it('shows a failed turn and an unhealthy session as errors', () => {
    const events = [codex('turn/started', {}), codex('turn/failed', { error: { message: 'quota exceeded' } })];
    expect(foldEvents(events).map((i) => i.kind === 'notice' && i.text)).toEqual(['quota exceeded']);
    expect(statusOf(events)).toBe('failed');
  });
});

describe('queued prompts', () => {
  it('sends on Enter when idle, else queues or steers as configured', () => {
    expect(enterOutcome('ready', 'steer')).toBe('send');
    expect(enterOutcome('running', 'enqueue')).toBe('enqueue');
    expect(enterOutcome('waiting', 'steer')).toBe('steer');
  });

  it('drains the first prompt of a conversation when its turn stops running', () => {
    let queue = enqueue([], 'a', 'first', 'q1');
    queue = enqueue(queue, 'b', 'other', 'q2');
    queue = enqueue(queue, 'a', 'second', 'q3');
    expect(['ready', 'interrupted', 'completed', 'failed'].every((s) => drainsQueue('running', s as never))).toBe(true);
    expect(drainsQueue('idle', 'ready')).toBe(false);
    expect(drainsQueue('running', 'waiting')).toBe(false);
    const next = firstQueued(queue, 'a');
    expect(next?.text).toBe('first');
    queue = withoutQueued(queue, next!.id);
    expect(firstQueued(queue, 'a')?.text).toBe('second');
  });
});
