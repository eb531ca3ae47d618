import { describe, expect, it } from 'vitest';

import type { AppEvent } from '../generated/commands';
import { approvalDecision, foldEvents, groupSummary, outputsOf, pendingApprovals, shownItems, statusOf, type ActivityGroup } from './conversation';
import { drainsQueue, enqueue, enterOutcome, firstQueued, withoutQueued } from './promptQueue';

let sequence = 0;
const codex = (kind: string, payload: unknown, source = 'codex'): AppEvent =>
  ({ schemaVersion: 'v1', sequence: ++sequence, sessionSequence: sequence, eventId: `e${sequence}`, sessionId: 's', source, kind, payload, createdAt: 't' }) as AppEvent;

describe('conversation transcript', () => {
  it('streams an agent message from deltas and settles it on completion', () => {
    const events = [
      codex('message.created', { messageId: 'local-1', role: 'user', content: 'list files' }),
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

  it("leaves an idle conversation's status alone while the application's own approval is asked and answered", () => {
    const turn = [codex('turn/started', {}), codex('turn/completed', {})];
    const asked = [...turn, codex('approval.requested', { approvalId: 'ap1', kind: 'paid_compute', recipeId: 'r' }, 'system')];
    expect(statusOf(asked)).toBe('ready');
    expect(pendingApprovals(foldEvents(asked))).toHaveLength(1);
    expect(statusOf([...asked, codex('approval.granted', { approvalId: 'ap1', decision: 'approve-with-cap' }, 'system')])).toBe('ready');
    expect(statusOf([codex('approval.requested', { approvalId: 'ap2', kind: 'plugin_lifecycle' }, 'system')])).toBe('idle');
  });

  it.each([
    [
      'paid compute: the recipe and its cap',
      { kind: 'paid_compute', operation: 'optimizer.recipe.start', recipeId: 'gepa.banking77.smoke.v1', requestedCap: { maxCostUsdMicros: 2450000, maxRollouts: 240 } },
      'gepa.banking77.smoke.v1 · cap 2.45 USD, 240 rollouts',
    ],
    [
      'paid compute of a cloud run: every budget its configuration declares',
      {
        kind: 'paid_compute',
        operation: 'optimizer.cloud.create',
        requestedCap: { maxCostUsdMicros: 5000000000, maxRollouts: 1 },
        parameters: { budgets: [{ key: 'max_rollouts', maxRollouts: 1 }, { key: 'run.budget.max_usd', maxCostUsdMicros: 5000000000 }] },
      },
      'optimizer.cloud.create · cap 5000.00 USD, 1 rollouts · declares max_rollouts 1 rollouts; run.budget.max_usd 5000.00 USD',
    ],
    ['paid compute capped by cost alone', { kind: 'paid_compute', operation: 'optimizer.recipe.start', requestedCap: { maxCostUsdMicros: 500000 } }, 'optimizer.recipe.start · cap 0.50 USD'],
    ['credential: its name and why', { kind: 'credential_access', provider: 'OPENAI_API_KEY', purpose: 'run bounded optimizer recipe r' }, 'OPENAI_API_KEY · run bounded optimizer recipe r'],
    ['plugin action', { kind: 'plugin_lifecycle', pluginId: 'optimizers', action: 'install' }, 'install optimizers'],
    ['runtime action', { kind: 'sidecar_lifecycle', sidecar: 'optimizers', action: 'install_and_start' }, 'install_and_start optimizers'],
  ])("names on the application's own approval card what is at stake: %s", (_, payload, summary) => {
    const [card] = pendingApprovals(foldEvents([codex('approval.requested', { approvalId: 'ap1', ...payload }, 'system')]));
    expect(card.summary).toBe(summary);
  });

  it('names on the approval card the command and folder of the item the agent started, in either order', () => {
    const started = codex('item/started', { item: { type: 'commandExecution', id: 'c1', command: 'rm -rf build', cwd: '/w/app', status: 'inProgress' } });
    // What the application journals for an agent's command approval: no command of its own.
    const asked = codex('approval.requested', {
      approvalId: 'ap1',
      kind: 'shell_command',
      requestMethod: 'item/commandExecution/requestApproval',
      detail: 'Run a shell command in /w',
      scope: '/w',
      alwaysSupported: false,
    }, 'system');
    for (const order of [[started, asked], [asked, started]]) {
      const [card] = pendingApprovals(foldEvents([codex('turn/started', {}), ...order]));
      expect(card).toMatchObject({ command: 'rm -rf build', cwd: '/w/app' });
    }
    // A file change approval does not take a command; a command without a started item keeps the scope.
    const file = codex('approval.requested', { approvalId: 'ap2', kind: 'shell_command', requestMethod: 'item/fileChange/requestApproval', detail: 'Modify /w/a', scope: '/w/a' }, 'system');
    expect(pendingApprovals(foldEvents([started, file]))[0]).not.toHaveProperty('command');
    const alone = pendingApprovals(foldEvents([asked]))[0];
    expect(alone).toMatchObject({ cwd: '/w', summary: 'Run a shell command in /w' });
    expect(alone).not.toHaveProperty('command');
    // A command that already finished is not the one asked about.
    const finished = codex('item/completed', { item: { type: 'commandExecution', id: 'c1', command: 'rm -rf build', exitCode: 0 } });
    expect(pendingApprovals(foldEvents([started, finished, asked]))[0]).not.toHaveProperty('command');
  });

  it('takes a new prompt at once after a restart that found the turn and its approval left open, the cut-off command settled', () => {
    const asked = [
      codex('turn/started', {}),
      codex('item/started', { item: { type: 'commandExecution', id: 'c1', command: 'touch x', status: 'inProgress' } }),
      codex('approval.requested', { approvalId: 'ap1', kind: 'shell_command', detail: 'Run a shell command in /w' }, 'system'),
    ];
    // What the next start journals: the approval expired, then the turn's agent gone. Either
    // settles the command, which never ran.
    const expired = codex('approval.expired', { approvalId: 'ap1', reason: 'origin_process_exited' }, 'system');
    const gone = codex('session/unhealthy', { reason: 'app_server_exited', message: 'The local agent process exited before the turn completed.' });
    for (const ending of [[expired, gone], [expired], [gone]]) {
      const items = foldEvents([...asked, ...ending]);
      const command = items.find((i) => i.kind === 'activity');
      expect(command).toMatchObject({ interrupted: true });
      expect(command).not.toHaveProperty('running');
    }
    const events = [...asked, expired, gone];
    // One truth with the application's record: the turn was interrupted, not failed.
    expect(statusOf(events)).toBe('interrupted');
    expect(enterOutcome(statusOf(events), 'enqueue')).toBe('send');
    expect(foldEvents(events).find((i) => i.kind === 'approval')).toMatchObject({ state: 'expired' });
    // A turn the watchdogs gave up on failed.
    expect(statusOf([codex('turn/started', {}), codex('session/unhealthy', { reason: 'turn_activity_stalled' })])).toBe('failed');
  });

  it.each([
    [{ kind: 'approve' as const }, 'once'],
    [{ kind: 'approve' as const, decision: 'always' as const }, 'always'],
    [{ kind: 'reject' as const }, 'reject'],
  ])('maps the control %o to the decision %s', (control, decision) => {
    expect(approvalDecision(control)).toBe(decision);
  });

  it("says where the agent's standard error was counted, not kept, and shows the last lines of an agent that died", () => {
    const panic = "thread 'main' panicked at 'provider key rejected: 401'";
    const lines = (n: number) => Array.from({ length: n }, (_, i) => codex('app-server/stderr', { line: `warning ${i}` }));
    const events = [
      codex('message.created', { messageId: 'u1', role: 'user', content: 'fix the build' }),
      codex('turn/started', {}),
      ...lines(3),
      codex('app-server/stderr', { line: '100 lines of standard error were counted here, not kept', dropped: 100 }),
      ...lines(2),
      // A second span's count, nothing shown between them: one note.
      codex('app-server/stderr', { line: '46 lines of standard error were counted here, not kept', dropped: 46 }),
      codex('item/completed', { item: { type: 'commandExecution', id: 'c1', command: 'make', exitCode: 2 } }),
      codex('app-server/stderr', { line: '1 line of standard error was counted here, not kept', dropped: 1 }),
      codex('app-server/stderr', { line: panic }),
      codex('app-server/stderr', { line: 'error: the agent exits' }),
      codex('session/unhealthy', { reason: 'app_server_exited', message: 'The local agent process exited before the turn completed.', lastLines: ['warning 1', panic, 'error: the agent exits'] }),
    ];
    const items = foldEvents(events);
    expect(items.map((i) => i.kind)).toEqual(['user', 'notice', 'activity', 'notice', 'notice']);
    expect(items[1]).toMatchObject({ tone: 'info', notKept: 146, text: 'The agent wrote 146 lines more on its standard error here, counted but not kept.' });
    expect(items[3]).toMatchObject({ notKept: 1, text: 'The agent wrote 1 line more on its standard error here, counted but not kept.' });
    expect(items[4]).toMatchObject({ tone: 'error', text: 'The local agent process exited before the turn completed.', lines: ['warning 1', panic, 'error: the agent exits'] });
    expect(statusOf(events)).toBe('interrupted');
    // Without lines the notice is as it was.
    const bare = foldEvents([codex('session/unhealthy', { reason: 'app_server_exited', message: 'gone', lastLines: [] })]);
    expect(bare[0]).not.toHaveProperty('lines');
  });

  it('shows a failed turn and an unhealthy session as errors', () => {
    const events = [codex('turn/started', {}), codex('turn/failed', { error: { message: 'quota exceeded' } })];
    expect(foldEvents(events).map((i) => i.kind === 'notice' && i.text)).toEqual(['quota exceeded']);
    expect(statusOf(events)).toBe('failed');
  });

  it('marks a stopped answer as stopped and the turn as interrupted', () => {
    const events = [
      codex('message.created', { messageId: 'u1', role: 'user', content: 'write a poem' }),
      codex('turn/started', {}),
      codex('item/agentMessage/delta', { itemId: 'm1', delta: 'Roses are' }),
      codex('turn/interrupted', { turn: { id: 't1', status: 'interrupted' } }),
    ];
    const items = foldEvents(events);
    expect(items[1]).toEqual({ kind: 'agent', id: 'm1', text: 'Roses are', done: true, stopped: true });
    expect(items[2]).toMatchObject({ kind: 'notice', text: 'The answer was stopped.', tone: 'info' });
    expect(statusOf(events)).toBe('interrupted');
  });

  it('shows a rejected command as declined and says the rejection stopped the turn', () => {
    const events = [
      codex('message.created', { messageId: 'u1', role: 'user', content: 'clean up' }),
      codex('turn/started', {}),
      codex('item/started', { item: { type: 'commandExecution', id: 'c1', command: 'rm -rf build', status: 'inProgress' } }),
      codex('approval.requested', { approvalId: 'ap1', kind: 'shell_command', command: 'rm -rf build' }, 'system'),
      codex('approval.rejected', { approvalId: 'ap1', decision: 'reject' }, 'system'),
      codex('item/completed', { item: { type: 'commandExecution', id: 'c1', command: 'rm -rf build', status: 'inProgress' } }),
      codex('turn/interrupted', { turn: { id: 't1', status: 'interrupted' } }),
    ];
    const items = foldEvents(events);
    const row = items.find((i) => i.kind === 'activity');
    expect(row).toMatchObject({ id: 'c1', declined: true });
    expect(row).not.toHaveProperty('running');
    expect(items.find((i) => i.kind === 'approval')).toMatchObject({ state: 'rejected' });
    expect(items.at(-1)).toMatchObject({ kind: 'notice', text: 'The turn was stopped because a request was rejected.' });
    expect(statusOf(events)).toBe('interrupted');
    // A rejection in an earlier turn does not explain a later Stop; the agent's own "declined" does.
    const later = foldEvents([
      codex('message.created', { messageId: 'u2', role: 'user', content: 'again' }),
      codex('item/completed', { item: { type: 'commandExecution', id: 'c2', command: 'ls', status: 'declined' } }),
      codex('turn/interrupted', {}),
    ], items);
    expect(later.find((i) => i.id === 'c2')).toMatchObject({ declined: true });
    expect(later.at(-1)).toMatchObject({ kind: 'notice', text: 'The turn was stopped.' });
  });

  it('follows the retries of a failing provider on one line, then shows the reason the turn failed', () => {
    const retry = (n: number, additionalDetails?: string) =>
      codex('error', { error: { message: `Reconnecting... ${n}/5`, additionalDetails }, willRetry: true, threadId: 'th', turnId: 't1' });
    const events = [
      codex('message.created', { messageId: 'u1', role: 'user', content: 'hi' }),
      codex('turn/started', {}),
      retry(1),
      retry(2, 'The provider is busy.'),
      codex('error', { error: { message: 'unexpected status 500' }, willRetry: false }),
      codex('turn/failed', { turn: { id: 't1', status: 'failed', error: { message: 'unexpected status 500: upstream down' } } }),
    ];
    const notices = (list: ReturnType<typeof foldEvents>) => list.filter((i) => i.kind === 'notice').map((i) => i.kind === 'notice' && i.text);
    expect(notices(foldEvents(events.slice(0, 4)))).toEqual(['Reconnecting... 2/5 — The provider is busy.']);
    const items = foldEvents(events);
    expect(notices(items)).toEqual(['Reconnecting... 2/5 — The provider is busy.', 'unexpected status 500: upstream down']);
    expect(statusOf(events)).toBe('failed');
    // The next turn's retries get a line of their own.
    const again = foldEvents([codex('message.created', { messageId: 'u2', role: 'user', content: 'again' }), retry(1)], items);
    expect(notices(again)).toEqual(['Reconnecting... 2/5 — The provider is busy.', 'unexpected status 500: upstream down', 'Reconnecting... 1/5']);
  });

  it('tells that the agent cannot sandbox its commands without ending the turn', () => {
    const events = [codex('turn/started', {}), codex('session/sandbox_unavailable', { code: 'agent_sandbox_unavailable', message: 'Move the data root.' })];
    expect(foldEvents(events).map((i) => i.kind === 'notice' && i.text)).toEqual(['Move the data root.']);
    expect(statusOf(events)).toBe('running');
  });
});

describe('tool activity', () => {
  const run = [
    codex('message.created', { messageId: 'u1', role: 'user', content: 'fix it' }),
    codex('item/started', { item: { type: 'commandExecution', id: 'c1', command: 'ls', status: 'inProgress' } }),
    codex('item/completed', { item: { type: 'commandExecution', id: 'c1', command: 'ls', aggregatedOutput: 'a.txt\n', exitCode: 0 } }),
    codex('item/completed', { item: { type: 'fileChange', id: 'f1', changes: [{ path: 'src/a.ts', kind: 'update' }, { path: 'src/b.ts', kind: 'add' }] } }),
    codex('item/completed', { item: { type: 'commandExecution', id: 'c2', command: ['npm', 'test'], exitCode: 1 } }),
    codex('item/completed', { item: { type: 'agentMessage', id: 'm1', text: 'Done' } }),
    codex('item/completed', { item: { type: 'fileChange', id: 'f2', changes: [{ path: 'src/a.ts', kind: 'update' }] } }),
  ];
  const items = foldEvents(run);

  it('shows every activity, runs of them as one group, or none', () => {
    const kinds = (mode: 'detailed' | 'grouped' | 'compact') => shownItems(items, mode).map((i) => i.kind);
    expect(kinds('detailed')).toEqual(['user', 'activity', 'activity', 'activity', 'agent', 'activity']);
    expect(kinds('grouped')).toEqual(['user', 'group', 'agent', 'activity']);
    expect(kinds('compact')).toEqual(['user', 'agent']);
    expect(groupSummary(shownItems(items, 'grouped')[1] as ActivityGroup)).toBe('2 commands, 1 file change');
  });

  it('shows a command while it runs and settles it in place', () => {
    const running = foldEvents(run.slice(0, 2));
    expect(running[1]).toMatchObject({ kind: 'activity', id: 'c1', detail: 'ls', running: true, exitCode: null });
    expect(items[1]).toMatchObject({ kind: 'activity', id: 'c1', exitCode: 0 });
    expect(items[1]).not.toHaveProperty('running');
    expect(items.filter((i) => i.id === 'c1')).toHaveLength(1);
  });

  it('collects the changed files once and the commands with their exit codes for the outputs', () => {
    const outputs = outputsOf(items);
    expect(outputs.files).toEqual(['src/a.ts', 'src/b.ts']);
    expect(outputs.commands.map((c) => [c.detail, c.exitCode, c.output ?? null])).toEqual([
      ['ls', 0, 'a.txt\n'],
      ['npm test', 1, null],
    ]);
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
