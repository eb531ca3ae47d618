import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { describedArguments } from '../generated/commands';
import { DraftsContext, PageDrafts } from '../page/drafts';
import { PREFERENCES_KEY } from '../page/preferences';
import { FakeIpc } from '../test/fakeIpc';
import { shownNavViews } from './viewState';
import { Workbench } from './Workbench';

const instance = { mode: 'development', name: 'dev-2', displayName: 'Orvex Desktop · dev-2', appVersion: '0.4.0', sourceRevision: 'x', buildRevision: 'x', buildTimestamp: 'x', executableDigest: null, processId: 1, executable: '/x', dataRoot: '/data', viteUrl: null, manifest: null };

let journalHead = 0;

function answers(command: string, args: unknown): unknown {
  switch (command) {
    case 'desktop_instance_diagnostics':
      return instance;
    case 'plugin:event|listen':
      return 1;
    case 'core_diagnostics':
      // The journal grows between two reads, as it does while the application starts.
      return { databasePath: '/d', schemaVersion: 19, integrityOk: true, contentStorePath: '/c', journalHead: (journalHead += 1), sessionCount: 0, runCount: 0, visualCount: 0, migrationComplete: false };
    case 'migration_scan':
      return [{ detection: { sourcePath: '/home/u/.orvex/runtime.sqlite3', exists: false, isLegacyRuntime: false, tables: [], warnings: [] }, sourceFingerprint: null, alreadyMigrated: false }];
    case 'core_events_after':
    case 'core_session_events_tail':
    case 'vantel_sessions_list':
    case 'skills_list':
    case 'plugins_list':
    case 'model_performance_summary':
    case 'tariff_catalog':
    case 'runtime_contracts':
    case 'devure_models_list':
    case 'data_containers_list':
    case 'data_traces_list':
    case 'data_usage_list':
    case 'visuals_list':
    case 'visuals_seals_list':
    case 'reports_list':
    case 'reports_seals_list':
    case 'whisper_models_list':
      return [];
    case 'data_counts':
      return { containers: 0, traces: 0, usage: 0 };
    case 'usage_summary':
      return { window: (args as { window: string }).window, totals: { requests: 1, totalTokens: 42, billedCostUsd: null, estimatedCostUsd: 0.01 }, models: [], days: [], generatedAt: 't' };
    case 'devure_settings_snapshot':
      return { supported: false, body: null };
    case 'desktop_permissions_get':
      return { configPath: '/c', approvalPolicy: 'untrusted', sandboxMode: 'workspace-write' };
    case 'workspace_access_get':
      return { allowedRoots: ['/work/project'] };
    case 'codex_default_workspace':
      return '/work/project';
    case 'orvex_config_get':
      return { configPath: '/c', envFile: '/e', profile: 'default', backendUrl: 'https://backend', apiKeyEnv: 'K', apiKeyConfigured: false, apiKeyFingerprint: null, apiKeySource: null, workerKeyConfigured: false, openrouterApiKeyConfigured: false, openrouterApiKeyFingerprint: null, openrouterApiKeySource: null };
    case 'context_snapshot':
      return { forgewayAgents: { path: '', content: '', state: 'ok', editable: false, version: null }, workspaceAgents: { path: '/w/AGENTS.md', content: 'be brief', state: 'ok', editable: true, version: null }, cookbooks: { enabled: false, installed: false, phase: 'idle', pin: null, digest: null, path: null, lastFetch: null, detail: null }, skills: [{ id: 'sk', name: 'Skill one', description: 'd', source: 'builtin', enabled: true, editable: false, content: '', path: null }], mcpGroups: [] };
    case 'model_multi_agent_list':
    case 'workspace_scope_grants_list':
    case 'workspace_scope_recent_folders':
      return [];
    case 'workspace_scope_get':
      return null;
    case 'account_get_summary':
      return { signedIn: false, state: 'signed_out', environment: 'production', source: 'none' };
    case 'update_status':
      return { currentVersion: '0.4.0', channel: 'stable', latestVersion: '0.5.0', updateAvailable: true };
    case 'model_performance_get':
      return { windowMinutes: 1440, generatedAt: 't', models: [] };
    default:
      return args === undefined ? null : {};
  }
}

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
  window.localStorage.clear();
});

describe('the workbench', () => {
  it('runs the start-up steps and calls only commands this build registers', async () => {
    const ipc = new FakeIpc(answers).install();
    render(<Workbench />);
    await waitFor(() => expect(document.title).toBe('Orvex Desktop · dev-2'));
    expect(document.documentElement.getAttribute('data-instance')).toBe('dev-2');
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'data_counts')).toBe(true));
    // The landing's health panel is built from the start-up answers.
    await waitFor(() => expect(screen.getByTestId('health-data').textContent).toBe('0 containers · 0 traces · 0 usage records'));
    expect(screen.getByTestId('device-usage-week').textContent).toMatch(/^42 tokens · 1 requests/);
    // Both cards show one reading of the database: one journal head, and a fresh data root with
    // nothing to migrate is not called incomplete.
    const coreHead = await screen.findByTestId('diagnostics-journalHead');
    await waitFor(() => expect(screen.getByTestId('health-journal').textContent).toBe(`head ${coreHead.textContent} · 0 sessions · 0 runs · 0 visuals`));
    await waitFor(() => expect(screen.getByTestId('health-database').textContent).toBe('schema 19 · integrity ok · legacy migration nothing to migrate'));
    expect(screen.getByTestId('diagnostics-migrationComplete').textContent).toBe('nothing to migrate');
    expect(screen.getByTestId('landing-composer')).toHaveProperty('disabled', !('codex_turn_send' in describedArguments.commands));

    // Every settings section, the connectors view and the terminal panel.
    fireEvent.click(screen.getByTestId('nav-settings'));
    for (const section of ['context', 'models', 'inference', 'voice', 'account', 'about', 'general']) {
      fireEvent.click(await screen.findByTestId(`settings-tab-${section}`));
      await screen.findByTestId(`settings-${section}`);
    }
    await waitFor(() => expect(ipc.calls).toContainEqual({ command: 'context_snapshot', args: { workspace: '/work/project' } }));
    if ('account_get_summary' in describedArguments.commands) {
      fireEvent.click(screen.getByTestId('settings-tab-account'));
      await screen.findByText('Not signed in (signed_out)');
    }
    if ('update_status' in describedArguments.commands) {
      fireEvent.click(screen.getByTestId('settings-tab-about'));
      await screen.findByText(/Version 0.5.0 is available/);
    }
    // The data, visuals, reports and hosted-session views from the same navigation.
    // Optimizers is offered once the build answers its listing.
    const optimizers = 'optimizers_list' in describedArguments.commands;
    expect(screen.queryByTestId('nav-Optimizers') !== null).toBe(optimizers);
    const navigation = [['Data', 'data-view'], ['Visuals', 'visuals-view'], ['Reports', 'reports-view'], ...(optimizers ? [['Optimizers', 'optimizers-view']] : []), ['Vantel · Live', 'vantel-sync'], ['Vantel · Background', 'vantel-async']];
    for (const [label, testId] of navigation) {
      fireEvent.click(screen.getByTestId(`nav-${label}`));
      await screen.findByTestId(testId);
      expect(screen.getByTestId('view-title').textContent).toBe(label);
    }
    fireEvent.click(screen.getByTestId('nav-connectors'));
    fireEvent.click((await screen.findAllByText('Configure'))[0]);
    await screen.findByText('Orvex Containers is provisioned automatically for every agent');

    const unregistered = ipc.calls.map((c) => c.command).filter((name) => !name.startsWith('plugin:') && !(name in describedArguments.commands));
    expect(unregistered).toEqual([]);
  });

  it('offers Optimizers after Reports only in a build that answers optimizers_list', () => {
    const labels = (registered: boolean) => shownNavViews((command) => registered || command !== 'optimizers_list').map(([label]) => label);
    expect(labels(true)).toEqual(['Data', 'Visuals', 'Reports', 'Optimizers', 'Vantel · Live', 'Vantel · Background']);
    expect(labels(false)).not.toContain('Optimizers');
  });

  it('opens the conversation the stored layout names and shows its restore failure', async () => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    const ipc = new FakeIpc((command, args) => {
      if (command === 'core_session_events_tail') throw { code: 'internal', message: 'database is locked', detail: '' };
      return answers(command, args);
    }).install();
    render(<Workbench />);
    await screen.findByTestId('chat');
    expect(ipc.calls).toContainEqual({ command: 'core_session_events_tail', args: { sessionId: 'c1', limit: 251 } });
    await screen.findByText('This conversation could not be restored: database is locked');
    await act(async () => fireEvent.click(screen.getByTestId('new-conversation')));
    expect(screen.getByTestId('landing')).toBeTruthy();
  });

  it('brings the Visuals view forward with the visual a bare "visual:show" names', async () => {
    const visual = { id: 'vis_run', title: 'Run visual', templateId: 'chart.v1', status: 'active', rendererKind: 'template', currentRevision: 1, bindings: {}, metadata: {} };
    const ipc = new FakeIpc((command, args) => {
      if (command === 'visuals_list') return [visual];
      if (command === 'visuals_get') return visual;
      if (command === 'visuals_annotations_list') return [];
      if (command === 'visuals_templates_get') return null;
      return answers(command, args);
    }).install();
    render(<Workbench />);
    await screen.findByTestId('landing');
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'plugin:event|listen' && (c.args as { event: string }).event === 'visual:show')).toBe(true));
    act(() => ipc.deliver('visual:show', { kind: 'visual.show', payload: { visualId: 'vis_run' } }));
    expect((await screen.findByTestId('visual-title')).textContent).toBe('Run visual');
  });

  it('keeps rename, pin order and archive of conversations in the preferences document', async () => {
    const sessions = [
      { sessionId: 'c1', title: 'First', status: 'ready' },
      { sessionId: 'c2', title: 'Second', status: 'ready' },
      { sessionId: 'c3', title: 'Third', status: 'ready' },
    ];
    new FakeIpc((command, args) => (command === 'codex_sessions_list' ? sessions : answers(command, args))).install();
    render(<Workbench />);
    const row = async (id: string) => (await screen.findAllByTestId('conversation-row')).find((r) => r.getAttribute('data-id') === id)!;
    const action = async (id: string, testId: string) => {
      fireEvent.click((await row(id)).querySelector('[data-testid="conversation-menu"]')!);
      fireEvent.click(await screen.findByTestId(testId));
    };
    await action('c3', 'conversation-pin');
    await action('c2', 'conversation-pin');
    await action('c2', 'conversation-up');
    await action('c1', 'conversation-archive');
    fireEvent.click((await row('c3')).querySelector('[data-testid="conversation-menu"]')!);
    fireEvent.click(await screen.findByTestId('conversation-rename'));
    fireEvent.change(screen.getByTestId('conversation-title-input'), { target: { value: 'Renamed' } });
    fireEvent.submit(screen.getByTestId('conversation-title-input'));

    const pinned = () => screen.getByTestId('pinned-section').querySelectorAll('[data-testid="conversation-row"]');
    await waitFor(() => expect([...pinned()].map((r) => r.textContent)).toEqual(['Second⋯', 'Renamed⋯']));
    expect(screen.getByTestId('archived-section').textContent).toContain('First');
    const stored = JSON.parse(window.localStorage.getItem(PREFERENCES_KEY)!);
    expect(stored.conversations).toMatchObject({ c1: { archived: true }, c2: { pinned: true, pinOrder: 0 }, c3: { pinned: true, pinOrder: 1, titleOverride: 'Renamed' } });

    // A window started again on the same storage shows the same order.
    cleanup();
    render(<Workbench />);
    await waitFor(() => expect([...pinned()].map((r) => r.textContent)).toEqual(['Second⋯', 'Renamed⋯']));
  });

  it('a first start on the default local model that cannot run here: told before, told in words, and kept across a restart', async () => {
    const missing = 'Orvex Desktop Devure resources are missing. Reinstall the app or set ORVEX_FORGEWAY_ROOT to a checkout containing services/devure-daemon/devure_daemon.';
    const ipc = new FakeIpc((command, args) => {
      if (command === 'devure_get_status') throw { code: 'internal', message: missing, detail: '' };
      if (command === 'codex_turn_send') {
        const { request } = args as { request: { start: { sessionId: string } } };
        throw { code: 'codex_provider_unavailable', message: missing, sessionId: request.start.sessionId, detail: '' };
      }
      return answers(command, args);
    }).install();
    render(<Workbench />);
    // Before the start: the landing says the preselected model cannot run here, and why.
    const blocker = await screen.findByTestId('target-blocker');
    expect(blocker.textContent).toMatch(/^Devure XS 2\.1 cannot run on this computer: the local inference runtime .* is not installed .*, and Devure XS 2\.1 is not downloaded\. Choose another model/);
    if (!('codex_turn_send' in describedArguments.commands)) return;

    fireEvent.change(screen.getByTestId('landing-composer'), { target: { value: 'Fix the flaky parser test' } });
    await act(async () => fireEvent.click(screen.getByText('Start')));
    const notice = await screen.findByTestId('notice');
    expect(notice.textContent).toBe(blocker.textContent);
    expect(notice.textContent).not.toMatch(/codex_provider_unavailable|reinstall/i);
    expect(screen.getByTestId('chat').getAttribute('data-status')).toBe('idle');
    expect(screen.getByTestId('unsent')).toBeTruthy();
    // The code is kept for the diagnostics.
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'diagnostics_report').map((c) => (c.args as { request: { code: string } }).request.code)).toContain('codex_provider_unavailable'));
    const sessionId = screen.getAllByTestId('conversation-row')[0].getAttribute('data-id');

    // The window starts again: the conversation is listed, and opening it shows the prompt and why it was not sent.
    cleanup();
    render(<Workbench />);
    const row = (await screen.findAllByTestId('conversation-row')).find((r) => r.getAttribute('data-id') === sessionId)!;
    expect(row.textContent).toContain('Fix the flaky parser test');
    await act(async () => fireEvent.click(row.querySelector('button')!));
    await waitFor(() => expect(screen.getByTestId('user-message').textContent).toContain('Fix the flaky parser test'));
    expect(screen.getByTestId('notice').textContent).toBe(blocker.textContent);
    expect(screen.getByText('Retry')).toBeTruthy();
  });
});

describe('texts the user typed outlive the views they were typed in', () => {
  // The user edits AGENTS.md, looks at two other settings tabs and another view, and comes back:
  // the text is there and Save stores it. Meanwhile the shell is told what a close would lose.
  it('unsaved AGENTS.md text survives General, Models and Reports, Save stores it, and the window knows until then', async () => {
    let file = 'be brief';
    const saves: unknown[] = [];
    const ipc = new FakeIpc((command, args) => {
      if (command === 'context_workspace_agents_update') {
        saves.push(args);
        file = (args as { content: string }).content;
        return null;
      }
      const answer = answers(command, args);
      if (command === 'context_snapshot') {
        const snapshot = answer as { workspaceAgents: object };
        return { ...snapshot, workspaceAgents: { ...snapshot.workspaceAgents, content: file } };
      }
      return answer;
    }).install();
    const told = () => {
      const calls = ipc.calls.filter((c) => c.command === 'plugin:window|unsaved_texts');
      return calls.length === 0 ? [] : (calls[calls.length - 1].args as { texts: string[] }).texts;
    };
    render(
      <DraftsContext.Provider value={new PageDrafts()}>
        <Workbench />
      </DraftsContext.Provider>,
    );
    fireEvent.click(await screen.findByTestId('nav-settings'));
    fireEvent.click(await screen.findByTestId('settings-tab-context'));
    const box = () => screen.getByLabelText('Workspace AGENTS.md') as HTMLTextAreaElement;
    await waitFor(() => expect(box().value).toBe('be brief'));
    fireEvent.change(box(), { target: { value: 'be brief and kind' } });
    await waitFor(() => expect(told()).toEqual(['Workspace AGENTS.md']));

    for (const section of ['general', 'models']) {
      fireEvent.click(screen.getByTestId(`settings-tab-${section}`));
      await screen.findByTestId(`settings-${section}`);
    }
    fireEvent.click(screen.getByTestId('nav-Reports'));
    await screen.findByTestId('reports-view');
    fireEvent.click(screen.getByTestId('nav-settings'));
    fireEvent.click(await screen.findByTestId('settings-tab-context'));
    await waitFor(() => expect(box().value).toBe('be brief and kind'));
    // The file read again on return has not changed: nothing is shown beside the box.
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'context_snapshot')).toHaveLength(2));
    expect(screen.queryByTestId('agents-changed')).toBeNull();

    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(saves).toEqual([{ workspace: '/work/project', content: 'be brief and kind', base: 'be brief' }]));
    await waitFor(() => expect(told()).toEqual([]));
    expect(box().value).toBe('be brief and kind');
  });
});
