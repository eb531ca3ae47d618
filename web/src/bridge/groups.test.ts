import { afterEach, describe, expect, it } from 'vitest';

import { sessionStartRequest, targetOf } from '../page/targets';
import { FakeIpc } from '../test/fakeIpc';
import { bridgeGroups, globalName, installBridgeGroups } from './groups';

const start = sessionStartRequest(targetOf('local-devure'), {
  sessionId: 's',
  workspace: '/w',
  approvalPolicy: 'untrusted',
  sandbox: 'workspace-write',
  limits: { devureXs: 150000, devureS: 250000, luna: 250000 },
  endpoints: { cloud: '', chatgpt: '', openrouter: '', devure: null },
});

afterEach(() => {
  delete window.__orvexIpc;
});

describe('bridge groups', () => {
  it('call each command with its argument object', async () => {
    const ipc = new FakeIpc().install();
    const g = bridgeGroups;
    const ready = {
      visualId: 'v',
      optimizerRunId: 'o',
      templateId: 't',
      replayedThrough: 1,
      subscribedFrom: 2,
      templateDigest: null,
    };
    const cases: Array<[() => Promise<unknown>, string, unknown]> = [
      [() => g.core.diagnostics(), 'core_diagnostics', undefined],
      [() => g.core.eventsAfter(), 'core_events_after', { afterSequence: 0 }],
      [() => g.core.eventsAfter(10, 5), 'core_events_after', { afterSequence: 10, limit: 5 }],
      [() => g.core.sessionEventsTail('s1'), 'core_session_events_tail', { sessionId: 's1' }],
      [() => g.vantel.eventsAfter('v'), 'vantel_session_events_after', { sessionId: 'v', afterSequence: 0 }],
      [
        () => g.codex.sendTurn(start, 'hi', 'high', undefined, 'm1'),
        'codex_turn_send',
        { request: { start, prompt: 'hi', effort: 'high', compactBeforeModelSwitch: false, clientMessageId: 'm1' } },
      ],
      [
        () => g.codex.sendTurn(start, 'look', undefined, false, 'm2', ['/w/a.png']),
        'codex_turn_send',
        { request: { start, prompt: 'look', compactBeforeModelSwitch: false, clientMessageId: 'm2', images: ['/w/a.png'] } },
      ],
      [() => g.codex.readThread('s', 't'), 'codex_thread_read', { request: { sessionId: 's', threadId: 't', includeTurns: true } }],
      [() => g.codex.interrupt('s'), 'codex_turn_interrupt', { request: { sessionId: 's' } }],
      [() => g.codexOauth.completeManual('u'), 'codex_oauth_complete_manual', { redirectUrl: 'u' }],
      [() => g.account.openBilling('manage'), 'account_open_billing', { action: 'manage' }],
      [
        () => g.config.update({ profile: 'prod', backendUrl: 'https://api.example', envFile: '.env', apiKeyEnv: 'K' }),
        'orvex_config_update',
        { request: { profile: 'prod', backendUrl: 'https://api.example', envFile: '.env', apiKeyEnv: 'K' } },
      ],
      [() => g.config.updateModelMultiAgent('m', 'v2'), 'model_multi_agent_update', { request: { modelId: 'm', version: 'v2' } }],
      [() => g.terminal.resize('t', 80, 24), 'terminal_resize', { terminalId: 't', cols: 80, rows: 24 }],
      [() => g.terminal.snapshot('t'), 'terminal_snapshot', { terminalId: 't', afterSequence: 0 }],
      [() => g.inventory.listUsage(), 'data_usage_list', { limit: 100 }],
      [
        () => g.inventory.resolveTraceProjection('d'),
        'data_trace_projection_resolve',
        { traceDigest: 'd', projectionKind: 'rollout-inspector' },
      ],
      [() => g.devure.freeMemory(), 'devure_model_unload', undefined],
      [() => g.whisper.setSelected('base'), 'whisper_models_set_selected', { id: 'base' }],
      [() => g.context.updateSkill('w', 'k', true), 'context_skill_update', { workspace: 'w', skillId: 'k', enabled: true, content: null }],
      [() => g.visuals.listTemplates(), 'visuals_templates_list', { genre: null }],
      [() => g.visuals.fork('v'), 'visuals_fork', { visualId: 'v', title: null, sessionId: null }],
      [() => g.visuals.rendition('v', 'svg'), 'visuals_rendition', { visualId: 'v', format: 'svg', theme: null, sizeClass: null }],
      [() => g.reports.shareSeal('r'), 'reports_share', { receiptDigest: 'r' }],
      [() => g.reports.getRevision('r'), 'reports_revision_get', { reportId: 'r', revision: null }],
      [() => g.optimizers.eventsAfter('o'), 'optimizers_events_after', { optimizerRunId: 'o', afterSeq: 0, limit: null }],
      [
        () => g.optimizers.recordVisualReady(ready),
        'visual_subscription_ready',
        { request: ready },
      ],
      [() => g.usage.summary('7d'), 'usage_summary', { window: '7d' }],
    ];
    for (const [run, command, args] of cases) {
      ipc.calls = [];
      await run();
      expect(ipc.calls, command).toEqual([{ command, args }]);
    }
  });

  it('send sessionId null with plugins.manage unless the action names the conversation that approves it', async () => {
    const ipc = new FakeIpc().install();
    await bridgeGroups.plugins.manage('install', 'optimizers');
    await bridgeGroups.plugins.manage('start', 'optimizers', null, 'chat-1');
    expect(ipc.calls).toEqual([
      { command: 'plugins_manage', args: { operation: 'install', pluginId: 'optimizers', version: null, sessionId: null } },
      { command: 'plugins_manage', args: { operation: 'start', pluginId: 'optimizers', version: null, sessionId: 'chat-1' } },
    ]);
  });

  it('pick images through the dialog and preview each', async () => {
    const ipc = new FakeIpc((command, args) => {
      if (command === 'plugin:dialog|open') return ['/shots/a.png', '/shots/b.jpg'];
      return `data:${(args as { path: string }).path}`;
    }).install();
    const images = await bridgeGroups.desktop.chooseImageFiles();
    expect(images).toEqual([
      { path: '/shots/a.png', name: 'a.png', previewUrl: 'data:/shots/a.png' },
      { path: '/shots/b.jpg', name: 'b.jpg', previewUrl: 'data:/shots/b.jpg' },
    ]);
    expect(ipc.calls[0]).toEqual({
      command: 'plugin:dialog|open',
      args: { options: { multiple: true, filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }] } },
    });

    const cancelled = new FakeIpc(() => null).install();
    expect(await bridgeGroups.desktop.chooseImageFiles()).toEqual([]);
    expect(cancelled.calls).toHaveLength(1);
  });

  it('fall back to the dialog when choosing a workspace folder fails', async () => {
    const ipc = new FakeIpc((command) => {
      if (command === 'workspace_choose_directory') throw 'Command workspace_choose_directory not found';
      return '/home/u/project';
    }).install();
    expect(await bridgeGroups.desktop.chooseWorkspaceDirectory()).toBe('/home/u/project');
    expect(ipc.calls.map((c) => c.command)).toEqual(['workspace_choose_directory', 'plugin:dialog|open']);
    expect(ipc.calls[1].args).toEqual({ options: { directory: true, multiple: false } });
  });

  it('answer the text of a transcription', async () => {
    new FakeIpc(() => ({ text: 'hello', durationMs: 5 })).install();
    expect(await bridgeGroups.whisper.transcribeAudio('AAAA', 'audio/webm')).toBe('hello');
  });

  it('are installed once under orvex + capitalised name, keeping groups already present', () => {
    const existing = { mine: true };
    const target: Record<string, unknown> = { orvexCore: existing };
    installBridgeGroups(target);
    expect(target.orvexCore).toBe(existing);
    expect(target.orvexCodexOauth).toBe(bridgeGroups.codexOauth);
    expect(target.orvexWorkspaceScope).toBe(bridgeGroups.workspaceScope);
    expect(globalName('modelPerformance')).toBe('orvexModelPerformance');
  });

  it('reject when the window shell is absent', async () => {
    await expect(bridgeGroups.core.diagnostics()).rejects.toBe('The window shell is not available');
  });
});
