import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { describedArguments } from '../generated/commands';
import { PREFERENCES_KEY } from '../page/preferences';
import { FakeIpc } from '../test/fakeIpc';
import { ApprovalCard } from './Chat';
import { sideTabs } from './SidePanel';
import { Workbench } from '../workbench/Workbench';

let sequence = 0;
const event = (kind: string, payload: unknown, source = 'codex') => {
  sequence += 1;
  return { schemaVersion: 'orvex.event.v1', sequence, sessionId: 'c1', sessionSequence: sequence, eventId: `e${sequence}`, runId: null, source, kind, payload, remoteSequence: null, commandId: null, createdAt: '2026-01-01T00:00:00Z' };
};

const transcript = [
  event('message.created', { messageId: 'u1', role: 'user', content: 'List the files' }),
  event('turn/started', {}),
  event('item/completed', { item: { type: 'commandExecution', id: 'c1', command: 'ls', aggregatedOutput: 'a.txt\n', exitCode: 0 } }),
  event('item/completed', { item: { type: 'agentMessage', id: 'm1', text: 'Here:\n\n```sh\nls -la\n```\n\n<img src=x onerror="alert(1)">' } }),
  event('approval.requested', { approvalId: 'ap1', kind: 'shell_command', command: ['rm', 'a.txt'] }, 'system'),
];

function answers(command: string, args: unknown): unknown {
  switch (command) {
    case 'desktop_instance_diagnostics':
      return { name: 'dev', displayName: 'Orvex', appVersion: '0.4.0', dataRoot: '/data' };
    case 'plugin:event|listen':
      return 1;
    case 'core_session_events_tail':
      return transcript;
    case 'desktop_permissions_get':
      return { configPath: '/c', approvalPolicy: 'untrusted', sandboxMode: 'workspace-write' };
    case 'orvex_config_get':
      return { backendUrl: 'https://backend', openrouterApiKeyConfigured: false };
    case 'workspace_access_get':
      return { allowedRoots: ['/work/project'] };
    case 'workspace_scope_get':
      return null;
    case 'diagnostics_query':
      return { events: [] };
    default:
      return command.endsWith('_list') || command.endsWith('_summary') ? [] : args === undefined ? null : {};
  }
}

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
  window.localStorage.clear();
});

describe('the conversation view', () => {
  it('renders the transcript as sanitized Markdown, resolves an approval and shows outputs and provider events beside it', async () => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, toolActivity: { mode: 'detailed' }, layout: { last: { selectedConversationId: 'c1', outputPaneVisible: true } } }));
    const ipc = new FakeIpc(answers).install();
    const { container } = render(<Workbench />);
    const agent = await screen.findByTestId('agent-message');
    expect(agent.querySelector('pre code')?.textContent).toBe('ls -la\n');
    expect(agent.innerHTML).not.toMatch(/onerror/);
    expect(screen.getByTestId('chat').getAttribute('data-status')).toBe('waiting');

    fireEvent.click(within(screen.getByTestId('approval')).getByTestId('approve'));
    await waitFor(() => expect(ipc.calls).toContainEqual({ command: 'codex_approval_resolve', args: { request: { sessionId: 'c1', approvalId: 'ap1', decision: 'once' } } }));

    const outputs = await screen.findByTestId('outputs');
    expect(outputs.textContent).toContain('ls');
    expect(outputs.textContent).toContain('exit 0');
    await act(async () => fireEvent.click(screen.getByTestId('side-tab-advanced')));
    const kinds = [...(await screen.findByTestId('provider-events')).querySelectorAll('summary code')].map((c) => c.textContent);
    expect(kinds).toEqual(['message.created', 'turn/started', 'item/completed', 'item/completed']);
    await act(async () => fireEvent.click(screen.getByTestId('side-tab-diagnostics')));
    await screen.findByTestId('diagnostics-panel');
    expect(JSON.parse(window.localStorage.getItem(PREFERENCES_KEY)!).layout.last.selectedOutputTab).toBe('diagnostics');

    // The slash menu offers compaction; it is refused while the build has no compaction command.
    fireEvent.change(screen.getByTestId('composer'), { target: { value: '/comp' } });
    expect(within(screen.getByTestId('slash-menu')).getByText('Compact context')).toBeTruthy();
    expect(container.querySelector('[data-testid="composer-images"]')).toBeNull();

    const unregistered = ipc.calls.map((c) => c.command).filter((name) => !name.startsWith('plugin:') && !(name in describedArguments.commands));
    expect(unregistered).toEqual([]);
  });

  it('sends the images chosen in the composer as images of the turn, not as text', async () => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    const ipc = new FakeIpc((command, args) => {
      if (command === 'core_session_events_tail') return transcript.slice(0, 1);
      if (command === 'orvex_config_get') return { backendUrl: 'https://backend', openrouterApiKeyConfigured: true };
      if (command === 'plugin:dialog|open') return ['/work/project/shot.png'];
      if (command === 'desktop_image_preview') return 'data:image/png;base64,AA==';
      if (command === 'codex_turn_send') return { sessionId: 'c1', threadId: 't1', turnId: 'turn-1' };
      return answers(command, args);
    }).install();
    render(<Workbench />);
    fireEvent.change(await screen.findByTestId('model-picker'), { target: { value: 'openrouter-luna' } });
    await act(async () => fireEvent.click(screen.getByTestId('attach-images')));
    await screen.findByAltText('shot.png');
    fireEvent.change(screen.getByTestId('composer'), { target: { value: 'what is wrong here?' } });
    await act(async () => fireEvent.click(screen.getByTestId('send')));

    const send = await waitFor(() => {
      const call = ipc.calls.find((c) => c.command === 'codex_turn_send');
      expect(call).toBeTruthy();
      return call!.args as { request: { prompt: string; images: string[] } };
    });
    expect(send.request.prompt).toBe('what is wrong here?');
    expect(send.request.images).toEqual(['/work/project/shot.png']);
    expect(screen.queryByTestId('composer-images')).toBeNull();
  });

  it('keeps the place of a reader who scrolled up while the conversation goes on, and goes to the end when the reader sends', async () => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    const answered = [...transcript.slice(0, 4), event('turn/completed', {})];
    const ipc = new FakeIpc((command, args) => {
      if (command === 'core_session_events_tail') return answered;
      if (command === 'orvex_config_get') return { backendUrl: 'https://backend', openrouterApiKeyConfigured: true };
      if (command === 'codex_turn_send') return { sessionId: 'c1', threadId: 't1', turnId: 'turn-2' };
      return answers(command, args);
    }).install();
    render(<Workbench />);
    fireEvent.change(await screen.findByTestId('model-picker'), { target: { value: 'openrouter-luna' } });
    await screen.findByTestId('agent-message');
    // A tall transcript (the test's document has no layout of its own), read from its top.
    const list = screen.getByTestId('transcript');
    Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => 5000 });
    Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => 400 });
    list.scrollTop = 0;
    fireEvent.scroll(list);
    const live = (kind: string, payload: unknown) => act(async () => ipc.deliver('runtime:event', { origin: 'test', payload: event(kind, payload) }));
    await live('approval.requested', { approvalId: 'ap9', kind: 'paid_compute', recipeId: 'r' });
    expect(screen.getByTestId('approval')).toBeTruthy();
    expect(list.scrollTop).toBe(0);

    fireEvent.change(screen.getByTestId('composer'), { target: { value: 'and then?' } });
    await act(async () => fireEvent.click(screen.getByTestId('send')));
    await waitFor(() => expect(list.scrollTop).toBe(5000));
  });

  it('keeps to the newest entry while the entries above take their real heights, until the reader scrolls up', async () => {
    // The engine measures entries out of view late (content-visibility); each measure may move the end.
    const measured: Array<() => void> = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          measured.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    try {
      window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
      new FakeIpc(answers).install();
      render(<Workbench />);
      await screen.findByTestId('agent-message');
      const list = screen.getByTestId('transcript');
      let height = 2000;
      Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => height });
      Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => 400 });
      const measure = (to: number) => {
        height = to;
        act(() => measured.forEach((callback) => callback()));
      };
      // A 200 KB prompt drawn at its real height: the short answer after it stays in view.
      measure(250_000);
      expect(list.scrollTop).toBe(250_000);
      fireEvent.scroll(list);
      // The engine keeps the view in place as an entry above grows (a move down, short of the end),
      // then the new end is kept.
      list.scrollTop = 300_000;
      fireEvent.scroll(list);
      measure(400_000);
      expect(list.scrollTop).toBe(400_000);
      fireEvent.scroll(list);
      // The reader scrolls up: later heights leave the view where the reader put it.
      list.scrollTop = 1000;
      fireEvent.scroll(list);
      measure(410_000);
      expect(list.scrollTop).toBe(1000);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    [true, true, 'advanced', ['outputs', 'advanced', 'diagnostics', 'inference'], 'advanced'],
    [true, false, 'inference', ['outputs', 'advanced', 'diagnostics'], 'outputs'],
    [false, true, 'outputs', ['diagnostics'], 'diagnostics'],
  ])('side panel tabs in a conversation %s, local model %s, stored %s', (inChat, local, stored, tabs, shown) => {
    expect(sideTabs(inChat, local, stored)).toEqual({ tabs, shown });
  });
});

describe('ApprovalCard', () => {
  afterEach(cleanup);
  it('shows the command and its folder when the card knows them, else the request line', () => {
    const base = { kind: 'approval' as const, id: 'a', approvalId: 'ap1', approvalKind: 'shell_command', summary: 'Run a shell command in /w', alwaysSupported: false, state: 'pending' as const };
    const { rerender } = render(<ApprovalCard item={{ ...base, forCommand: true, command: 'rm -rf build', cwd: '/w/app' }} onControl={() => {}} />);
    expect(screen.getByTestId('approval-command').textContent).toBe('rm -rf build');
    expect(screen.getByTestId('approval-folder').textContent).toBe(' in /w/app');
    rerender(<ApprovalCard item={base} onControl={() => {}} />);
    expect(screen.queryByTestId('approval-command')).toBeNull();
    expect(screen.getByTestId('approval').textContent).toContain('Run a shell command in /w');
  });
});
