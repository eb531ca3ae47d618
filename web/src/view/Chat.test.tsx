import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { describedArguments } from '../generated/commands';
import { PREFERENCES_KEY } from '../page/preferences';
import { FakeIpc } from '../test/fakeIpc';
import { ApprovalCard } from './Chat';
import { finishWork } from './frameWork';
import { evenDeltas, randomSource, sampleMarkdown } from './markdownSamples';
import { markdownCharactersParsed, renderMarkdown } from './markdownStream';
import { sideTabs } from './SidePanel';
import { ThreadWorker } from '../test/threadWorker';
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

/**
 * The transcript given a height, `view` px of it in view (400 unless given; the test's document
 * has no layout of its own); its scroll position stays within the height, as the engine keeps it.
 */
function tallTranscript(height: () => number, view: () => number = () => 400): HTMLElement {
  const list = screen.getByTestId('transcript');
  let top = 0;
  Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => Math.max(height(), view()) });
  Object.defineProperty(list, 'clientHeight', { configurable: true, get: view });
  Object.defineProperty(list, 'scrollTop', {
    configurable: true,
    get: () => top,
    set: (to: number) => {
      top = Math.max(0, Math.min(to, height() - view()));
    },
  });
  return list;
}

/** ResizeObserver stood in for: `resized(element)` runs the callbacks of the observers that watch it. */
function observedSizes(): { resized: (element: Element) => void } {
  const observers: Array<{ callback: () => void; targets: Element[] }> = [];
  vi.stubGlobal(
    'ResizeObserver',
    class {
      private targets: Element[] = [];
      constructor(callback: () => void) {
        observers.push({ callback, targets: this.targets });
      }
      observe(target: Element) {
        this.targets.push(target);
      }
      disconnect() {}
    },
  );
  return { resized: (element) => act(() => observers.filter((o) => o.targets.includes(element)).forEach((o) => o.callback())) };
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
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

  it("shows a turn whose agent died with the agent's last lines, and where its standard error was counted, not kept", async () => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    const panic = "thread 'main' panicked at 'provider key rejected: 401'";
    const died = [
      ...transcript.slice(0, 2),
      ...Array.from({ length: 40 }, (_, i) => event('app-server/stderr', { line: `WARN retrying, warning ${i + 1}` })),
      event('app-server/stderr', { line: '340 lines of standard error were counted here, not kept', dropped: 340 }),
      ...Array.from({ length: 20 }, (_, i) => event('app-server/stderr', { line: `WARN retrying, warning ${i + 381}` })),
      event('app-server/stderr', { line: panic }),
      event('app-server/stderr', { line: 'error: the agent exits' }),
      event('session/unhealthy', { reason: 'app_server_exited', message: 'The local agent process exited before the turn completed.', lastLines: ['WARN retrying, warning 400', panic, 'error: the agent exits'] }),
    ].map((e, i) => ({ ...e, sessionSequence: i + 1 }));
    new FakeIpc((command, args) => {
      const { beforeSequence, limit } = (args ?? {}) as { beforeSequence?: number; limit?: number };
      if (command === 'core_session_events_tail') return died.slice(-limit!);
      if (command === 'core_session_events_before') return died.filter((e) => e.sessionSequence < beforeSequence!).slice(-limit!);
      return answers(command, args);
    }).install();
    render(<Workbench />);
    await screen.findByTestId('user-message');
    const notices = await screen.findAllByTestId('notice');
    expect(notices.map((n) => n.className)).toEqual(['notice info', 'notice error']);
    expect(notices[0].textContent).toBe('The agent wrote 340 lines more on its standard error here, counted but not kept.');
    expect(notices[1].textContent).toContain('The local agent process exited before the turn completed.');
    const last = within(notices[1]).getByLabelText("The agent's last lines on its standard error");
    expect(last.textContent).toBe(['WARN retrying, warning 400', panic, 'error: the agent exits'].join('\n'));
    expect(screen.getByTestId('chat').getAttribute('data-status')).toBe('interrupted');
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
    const list = tallTranscript(() => 5000);
    list.scrollTop = 4600;
    fireEvent.scroll(list);
    fireEvent.wheel(list, { deltaY: -100 });
    list.scrollTop = 0;
    fireEvent.scroll(list);
    const live = (kind: string, payload: unknown) => act(async () => ipc.deliver('runtime:event', { origin: 'test', payload: event(kind, payload) }));
    await live('approval.requested', { approvalId: 'ap9', kind: 'paid_compute', recipeId: 'r' });
    expect(await screen.findByTestId('approval')).toBeTruthy();
    expect(list.scrollTop).toBe(0);

    fireEvent.change(screen.getByTestId('composer'), { target: { value: 'and then?' } });
    await act(async () => fireEvent.click(screen.getByTestId('send')));
    await waitFor(() => expect(list.scrollTop).toBe(4600));
  });

  // The reader's own ways of scrolling up, each after the transcript was moved to its end.
  const gestures: Array<[string, (list: HTMLElement) => void]> = [
    ['the wheel', (list) => fireEvent.wheel(list, { deltaY: -120 })],
    ['Page Up', (list) => fireEvent.keyDown(list, { key: 'PageUp' })],
    ['a touch drawn down', (list) => {
      fireEvent.touchStart(list, { touches: [{ clientY: 100 }] });
      fireEvent.touchMove(list, { touches: [{ clientY: 180 }] });
    }],
    ['the scroll bar dragged', (list) => fireEvent.mouseDown(list)],
    ['the hint of the waiting approval clicked', (list) => {
      vi.stubGlobal('CSS', { escape: (text: string) => text });
      list.querySelector<HTMLElement>('[data-approval-id]')!.scrollIntoView = () => {};
      fireEvent.click(screen.getByText('One approval is waiting'));
    }],
    ['the focus moved with Tab to an entry above the view', (list) => {
      const entry = within(list).getByTestId('approve');
      entry.getBoundingClientRect = () => ({ top: -300, bottom: -270 }) as DOMRect;
      list.getBoundingClientRect = () => ({ top: 0, bottom: 400 }) as DOMRect;
      fireEvent.focusIn(entry);
    }],
  ];

  it.each(gestures)('keeps to the newest entry whatever the engine does to the scroll position, until the reader scrolls up with %s', async (_name, scrollUp) => {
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
      let height = 2000;
      const list = tallTranscript(() => height);
      const measure = (to: number) => {
        height = to;
        act(() => measured.forEach((callback) => callback()));
      };
      // A 200 KB prompt drawn at its real height: the short answer after it stays in view.
      measure(250_000);
      expect(list.scrollTop).toBe(249_600);
      fireEvent.scroll(list);
      // The engine keeps what is in view in place as an entry above takes its height: the view
      // moves up (by 200 px, or as far as the top), and goes back to the end.
      for (const top of [249_400, 0, 120_000]) {
        list.scrollTop = top;
        fireEvent.scroll(list);
        expect(list.scrollTop).toBe(249_600);
      }
      measure(400_000);
      expect(list.scrollTop).toBe(399_600);
      fireEvent.scroll(list);

      // The reader scrolls up: later heights leave the view where the reader put it.
      scrollUp(list);
      list.scrollTop = 1000;
      fireEvent.scroll(list);
      fireEvent.mouseUp(window);
      measure(410_000);
      expect(list.scrollTop).toBe(1000);
      list.scrollTop = 900;
      fireEvent.scroll(list);
      expect(list.scrollTop).toBe(900);
      // Scrolled back down to the end, the transcript follows it again.
      fireEvent.wheel(list, { deltaY: 120 });
      list.scrollTop = 410_000 - 400 - 10;
      fireEvent.scroll(list);
      measure(420_000);
      expect(list.scrollTop).toBe(419_600);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // One notch of the wheel, one key press or one touch moves the list in steps (the engine scrolls
  // smoothly), the first of them still within 40 px of the end.
  it.each(gestures.slice(0, 3))('leaves the end with the smooth steps of %s, and follows again only once its steps are over', async (_name, scrollUp) => {
    let now = 1000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    try {
      window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
      const ipc = new FakeIpc(answers).install();
      render(<Workbench />);
      await screen.findByTestId('agent-message');
      const list = tallTranscript(() => 5000);
      list.scrollTop = 4600;
      fireEvent.scroll(list);
      scrollUp(list);
      for (const [after, top] of [[16, 4570], [40, 4540], [90, 4480]]) {
        now = 1000 + after;
        list.scrollTop = top;
        fireEvent.scroll(list);
        expect(list.scrollTop).toBe(top);
      }
      // The conversation goes on below: the reader's place stays.
      await act(async () => ipc.deliver('runtime:event', { origin: 'test', payload: event('approval.requested', { approvalId: 'ap9', kind: 'paid_compute', recipeId: 'r' }) }));
      expect(list.scrollTop).toBe(4480);
      // Long after, a move to the end that no gesture made follows the end again, and a move
      // away from it is undone.
      now = 5000;
      list.scrollTop = 4590;
      fireEvent.scroll(list);
      list.scrollTop = 3000;
      fireEvent.scroll(list);
      expect(list.scrollTop).toBe(4600);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it('stays at the newest entry when the transcript is made smaller while it follows', async () => {
    const { resized } = observedSizes();
    try {
      window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
      new FakeIpc(answers).install();
      render(<Workbench />);
      await screen.findByTestId('agent-message');
      let view = 400;
      const list = tallTranscript(() => 5000, () => view);
      resized(list);
      expect(list.scrollTop).toBe(4600);
      view = 216;
      resized(list);
      expect(list.scrollTop).toBe(4784);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // A journal whose prompts lie far apart: the newest one alone in the tail, 3,000 events of the
  // agent's standard error between the others.
  const sparse = () => {
    const noise = (n: number) => Array.from({ length: n }, () => event('app-server/stderr', { line: 'noise' }));
    const said = (n: number) => event('message.created', { messageId: `u${n}`, role: 'user', content: `prompt ${n}` });
    // Numbered from 1, as a conversation's own sequences are, whatever other tests made before.
    return [said(0), ...noise(1500), said(1), ...noise(1500), said(2), ...noise(1500), said(3), ...noise(240)].map((e, i) => ({ ...e, sessionSequence: i + 1 }));
  };
  it.each<[string, number, number, string[]]>([
    ['a short view is filled', 400, 3, ['prompt 1', 'prompt 2', 'prompt 3']],
    ['a tall view shows the conversation start', 2000, 5, ['prompt 0', 'prompt 1', 'prompt 2', 'prompt 3']],
  ])('loads older events without a gesture while its entries do not fill the transcript: %s', async (_name, view, befores, prompts) => {
    const journal = sparse();
    let heightsSet = () => {};
    const heights = new Promise<void>((resolve) => (heightsSet = resolve));
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    const ipc = new FakeIpc(async (command, args) => {
      const { beforeSequence, limit } = (args ?? {}) as { beforeSequence?: number; limit?: number };
      if (command === 'core_session_events_tail') return heights.then(() => journal.slice(-limit!));
      if (command === 'core_session_events_before') return journal.filter((e) => e.sessionSequence < beforeSequence!).slice(-limit!);
      return answers(command, args);
    }).install();
    render(<Workbench />);
    // Each entry 150 px tall.
    tallTranscript(() => 150 * document.querySelectorAll('.transcript-items > *').length, () => view);
    heightsSet();
    await waitFor(() => expect(screen.getAllByTestId('user-message').map((m) => m.textContent)).toEqual(prompts));
    // Filled, or at the start: nothing more is read.
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(ipc.calls.filter((c) => c.command === 'core_session_events_before')).toHaveLength(befores);
    expect(screen.queryByText('Scroll up for older events') !== null).toBe(prompts.length < 4);
  });

  it('loads older events to fill the transcript only once the answer in it is drawn', async () => {
    const { resized } = observedSizes();
    // The page as in the window, its Markdown read in a worker: a page of its own, whose worker is made anew.
    vi.stubGlobal('Worker', ThreadWorker);
    vi.resetModules();
    const { Workbench: InWindow } = await import('../workbench/Workbench');
    const text = Array.from({ length: 400 }, (_, i) => `Paragraph ${i} of a long answer, drawn in pieces.`).join('\n\n');
    const journal = [
      event('message.created', { messageId: 'u0', role: 'user', content: 'prompt 0' }),
      ...Array.from({ length: 1500 }, () => event('app-server/stderr', { line: 'noise' })),
      event('message.created', { messageId: 'u1', role: 'user', content: 'prompt 1' }),
      event('turn/started', {}),
      event('item/completed', { item: { type: 'agentMessage', id: 'm1', text } }),
      event('turn/completed', {}),
    ].map((e, i) => ({ ...e, sessionSequence: i + 1 }));
    const drawn = () => {
      const answer = document.querySelector<HTMLElement>('.markdown');
      return answer !== null && answer.dataset.loading === undefined && answer.textContent!.length > 0;
    };
    let drawnAtFirstRead: boolean | null = null;
    let heightsSet = () => {};
    const heights = new Promise<void>((resolve) => (heightsSet = resolve));
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    new FakeIpc(async (command, args) => {
      const { beforeSequence, limit } = (args ?? {}) as { beforeSequence?: number; limit?: number };
      if (command === 'core_session_events_tail') return heights.then(() => journal.slice(-limit!));
      if (command !== 'core_session_events_before') return answers(command, args);
      drawnAtFirstRead ??= drawn();
      return journal.filter((e) => e.sessionSequence < beforeSequence!).slice(-limit!);
    }).install();
    render(<InWindow />);
    await screen.findByTestId('transcript');
    // Each entry 150 px tall, 400 px in view: the two entries do not fill it.
    tallTranscript(() => 150 * document.querySelectorAll('.transcript-items > *').length);
    heightsSet();
    // The answer, read by the worker, is drawn once the worker answers; as it grows the view is looked at again.
    await waitFor(() => {
      act(() => finishWork());
      expect(drawn()).toBe(true);
    });
    resized(document.querySelector('.transcript-items')!);
    await waitFor(() => expect(screen.getAllByTestId('user-message').map((m) => m.textContent)).toEqual(['prompt 0', 'prompt 1']));
    expect(drawnAtFirstRead).toBe(true);
  });

  it('brings the first prompt into the page with one Home at the top, above a completed answer of 40,000 pieces', async () => {
    const exchange = (n: number, pieces: number) => {
      const text = Array.from({ length: pieces }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
      return [
        event('message.created', { messageId: `u${n}`, role: 'user', content: `prompt ${n}` }),
        event('turn/started', {}),
        event('item/started', { item: { type: 'agentMessage', id: `m${n}`, text: '' } }),
        ...[...text].map((delta) => event('item/agentMessage/delta', { itemId: `m${n}`, delta })),
        event('item/completed', { item: { type: 'agentMessage', id: `m${n}`, text } }),
        event('turn/completed', {}),
      ];
    };
    const journal = [...exchange(1, 40_000), ...exchange(2, 2_000)].map((e, i) => ({ ...e, sessionSequence: i + 1 }));
    let read = 0;
    const reading = (events: unknown[]) => ((read += events.length), events);
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    new FakeIpc(async (command, args) => {
      const { beforeSequence, limit } = (args ?? {}) as { beforeSequence?: number; limit?: number };
      if (command === 'core_session_events_tail') return reading(journal.slice(-limit!));
      if (command === 'core_session_events_before') return reading(journal.slice(Math.max(0, beforeSequence! - 1 - limit!), Math.max(0, beforeSequence! - 1)));
      return answers(command, args);
    }).install();
    render(<Workbench />);
    const shown = () => screen.queryAllByTestId('user-message').map((m) => m.textContent);
    // Opened inside the second answer: that answer's prompt is found, the first is above.
    await waitFor(() => expect(shown()).toEqual(['prompt 2']));
    expect(screen.getByText('Scroll up for older events')).toBeTruthy();
    await act(async () => fireEvent.keyDown(document.body, { key: 'Home' }));
    await waitFor(() => expect(shown()).toEqual(['prompt 1', 'prompt 2']));
    act(() => finishWork());
    expect(screen.getAllByTestId('agent-message').map((m) => m.textContent?.trim().length)).toEqual([40_000, 2_000]);
    // The answers are whole in their completed items: their pieces were not read back.
    expect(read).toBeLessThan(5_000);
  });

  /**
   * A layout for the transcript, which the test's document lacks: 16 px of padding and 54 px for
   * each element above the entries (the window's line saying that older events exist, and the
   * gap after it), entries 10 px apart, each 30 px plus 20 px for every 100
   * characters it holds, `view` px in view. Entries put in after `freeze()` are 48 px tall (the
   * engine has not laid them out: content-visibility) until `layOut()` gives them their heights.
   */
  const laidOut = (view: number) => {
    const list = screen.getByTestId('transcript');
    const content = list.querySelector<HTMLElement>('.transcript-items')!;
    let known: Set<Element> | null = null;
    let top = 0;
    const height = (entry: Element) => (known && !known.has(entry) ? 48 : 30 + 20 * Math.ceil((entry.textContent?.length ?? 0) / 100));
    const header = () => 16 + 54 * [...list.children].indexOf(content);
    const total = () => header() + [...content.children].reduce((sum, entry, i) => sum + height(entry) + (i > 0 ? 10 : 0), 0);
    const clamp = (to: number) => Math.max(0, Math.min(to, total() - view));
    Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => Math.max(total(), view) });
    Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => view });
    Object.defineProperty(list, 'scrollTop', { configurable: true, get: () => (top = clamp(top)), set: (to: number) => void (top = clamp(to)) });
    const box = (y: number, h: number) => ({ top: y, bottom: y + h, height: h, left: 0, right: 600, width: 600, x: 0, y }) as DOMRect;
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      if (this === list) return box(0, view);
      if (this.parentElement !== content) return box(0, 0);
      let y = header() - list.scrollTop;
      for (let entry = content.firstElementChild; entry && entry !== this; entry = entry.nextElementSibling) y += height(entry) + 10;
      return box(y, height(this));
    });
    return {
      list,
      content,
      freeze: () => void (known = new Set(content.children)),
      layOut: () => void (known = null),
    };
  };

  // The reader's ways to the top of the transcript, each ending there (the engine's own steps between left out).
  const toTheTop: Array<[string, (list: HTMLElement) => void]> = [
    ['Home', () => fireEvent.keyDown(document.body, { key: 'Home' })],
    ['the wheel', (list) => fireEvent.wheel(list, { deltaY: -120 })],
    ['the scroll bar', (list) => fireEvent.mouseDown(list)],
  ];
  /**
   * A conversation of three completed answers of 2,000 pieces each, opened at its newest in a
   * transcript laid out with `view` px in view: each read at the top brings one answer.
   */
  const threeLongAnswers = async (view: number) => {
    const exchange = (n: number) => {
      const text = Array.from({ length: 2_000 }, (_, i) => String.fromCharCode(97 + ((i + n) % 26))).join('');
      return [
        event('message.created', { messageId: `u${n}`, role: 'user', content: `prompt ${n}` }),
        event('turn/started', {}),
        event('item/started', { item: { type: 'agentMessage', id: `m${n}`, text: '' } }),
        ...[...text].map((delta) => event('item/agentMessage/delta', { itemId: `m${n}`, delta })),
        event('item/completed', { item: { type: 'agentMessage', id: `m${n}`, text } }),
        event('turn/completed', {}),
      ];
    };
    const journal = [...exchange(1), ...exchange(2), ...exchange(3)].map((e, i) => ({ ...e, sessionSequence: i + 1 }));
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    new FakeIpc(async (command, args) => {
      const { beforeSequence, limit } = (args ?? {}) as { beforeSequence?: number; limit?: number };
      if (command === 'core_session_events_tail') return journal.slice(-limit!);
      if (command === 'core_session_events_before') return journal.slice(Math.max(0, beforeSequence! - 1 - limit!), Math.max(0, beforeSequence! - 1));
      return answers(command, args);
    }).install();
    render(<Workbench />);
    await screen.findByTestId('transcript');
    const layout = laidOut(view);
    const prompt = (n: number) => screen.queryAllByTestId('user-message').find((m) => m.textContent === `prompt ${n}`);
    await waitFor(() => expect(prompt(3)).toBeTruthy());
    act(() => finishWork());
    return { ...layout, prompt };
  };

  it.each(toTheTop)('keeps the entry in view in its place through each read at the top with %s and the growth of the answer read above it', async (_name, gesture) => {
    const { resized } = observedSizes();
    const layout = await threeLongAnswers(300);
    const { prompt } = layout;
    resized(layout.content);

    for (const [above, inView] of [[2, 3], [1, 2]]) {
      gesture(layout.list);
      layout.freeze();
      layout.list.scrollTop = 0;
      fireEvent.scroll(layout.list);
      fireEvent.mouseUp(window);
      const place = prompt(inView)!.getBoundingClientRect().top;
      // The answer read above comes in before it has its height, then takes it.
      await waitFor(() => expect(prompt(above)).toBeTruthy());
      act(() => finishWork());
      expect(Math.abs(prompt(inView)!.getBoundingClientRect().top - place)).toBeLessThanOrEqual(2);
      layout.layOut();
      resized(layout.content);
      expect(Math.abs(prompt(inView)!.getBoundingClientRect().top - place)).toBeLessThanOrEqual(2);
    }
    expect(screen.queryByText('Scroll up for older events')).toBeNull();
  });

  it('goes on to the top with Home while an answer it passes takes its height, and keeps the place there', async () => {
    const { resized } = observedSizes();
    const layout = await threeLongAnswers(300);
    const { list, prompt } = layout;
    resized(layout.content);
    // A read at the top brings the second answer, which has no height yet when Home is pressed.
    fireEvent.wheel(list, { deltaY: -120 });
    layout.freeze();
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await waitFor(() => expect(prompt(2)).toBeTruthy());
    act(() => finishWork());
    // The reader puts the third prompt at the top, the answer above it just out of view.
    const third = prompt(3)!.getBoundingClientRect().top + list.scrollTop;
    list.scrollTop = third;
    fireEvent.scroll(list);

    fireEvent.keyDown(document.body, { key: 'Home' });
    list.scrollTop = third - 30;
    fireEvent.scroll(list);
    // On its way the engine lays the answer out: the jump is not held back.
    layout.layOut();
    resized(layout.content);
    expect(list.scrollTop).toBe(third - 30);
    list.scrollTop = 0;
    fireEvent.scroll(list);
    const place = prompt(2)!.getBoundingClientRect().top;
    await waitFor(() => expect(prompt(1)).toBeTruthy());
    act(() => finishWork());
    resized(layout.content);
    expect(Math.abs(prompt(2)!.getBoundingClientRect().top - place)).toBeLessThanOrEqual(2);
  });

  it('lands at the end with one End, whatever grew above and below the view since the reader read back', async () => {
    const { resized } = observedSizes();
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    new FakeIpc(answers).install();
    render(<Workbench />);
    await screen.findByTestId('agent-message');
    let height = 5000;
    const list = tallTranscript(() => height);
    const content = list.querySelector('.transcript-items')!;
    resized(content);
    expect(list.scrollTop).toBe(4600);
    // The reader reads back an older answer.
    fireEvent.wheel(list, { deltaY: -120 });
    list.scrollTop = 1000;
    fireEvent.scroll(list);
    // New long answers arrive below and the entries above take their heights.
    height = 50_000;
    resized(content);
    expect(list.scrollTop).toBe(1000);

    // End: what the engine does with the key when the page leaves it to it is to scroll to
    // where the end is now, in steps, while the answers below take their real heights.
    const engineScrolls = fireEvent.keyDown(document.body, { key: 'End' });
    if (engineScrolls) {
      list.scrollTop = 30_000;
      fireEvent.scroll(list);
    }
    height = 90_000;
    resized(content);
    if (engineScrolls) {
      list.scrollTop = 49_600;
      fireEvent.scroll(list);
    }
    expect(list.scrollTop).toBe(90_000 - 400);
    // It follows the end from there.
    height = 95_000;
    resized(content);
    expect(list.scrollTop).toBe(95_000 - 400);
  });

  /** An activity's output given a height of 1000 px, 240 px of it in view, scrolled to `top`, with `overflow`. */
  const scroller = (top: number, overflow: string) => (list: HTMLElement) => {
    const output = list.querySelector<HTMLElement>('pre.output')!;
    output.style.overflowY = overflow;
    Object.defineProperty(output, 'scrollHeight', { configurable: true, value: 1000 });
    Object.defineProperty(output, 'clientHeight', { configurable: true, value: 240 });
    output.scrollTop = top;
    return output;
  };
  it.each<[string, (list: HTMLElement) => void, boolean]>([
    ['a wheel up over an output that scrolls up still', (list) => fireEvent.wheel(scroller(50, 'auto')(list), { deltaY: -120 }), false],
    ['a touch drawn down over an output that scrolls up still', (list) => {
      const output = scroller(50, 'scroll')(list);
      fireEvent.touchStart(output, { touches: [{ clientY: 100 }] });
      fireEvent.touchMove(output, { touches: [{ clientY: 180 }] });
    }, false],
    ['the focus moved to an entry in view', (list) => {
      const entry = within(list).getByTestId('approve');
      entry.getBoundingClientRect = () => ({ top: 300, bottom: 330 }) as DOMRect;
      list.getBoundingClientRect = () => ({ top: 0, bottom: 400 }) as DOMRect;
      fireEvent.focusIn(entry);
    }, false],
    ['a wheel up over an output at its top', (list) => fireEvent.wheel(scroller(0, 'auto')(list), { deltaY: -120 }), true],
    ['a wheel up over an output that does not scroll', (list) => fireEvent.wheel(scroller(50, 'visible')(list), { deltaY: -120 }), true],
  ])('after %s, the transcript follows its end unless the gesture scrolls it', async (_name, gesture, releases) => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, toolActivity: { mode: 'detailed' }, layout: { last: { selectedConversationId: 'c1' } } }));
    new FakeIpc(answers).install();
    render(<Workbench />);
    await screen.findByTestId('agent-message');
    const list = tallTranscript(() => 5000);
    list.scrollTop = 4600;
    fireEvent.scroll(list);
    gesture(list);
    // The engine moves the view (an entry above takes its height).
    list.scrollTop = 1000;
    fireEvent.scroll(list);
    expect(list.scrollTop).toBe(releases ? 1000 : 4600);
  });

  it.each([
    ['150 KB in pieces of 2 KB', 150_000, 2048],
    ['5 KB in pieces of 4 characters', 5_000, 4],
  ])('draws an answer of %s with work that grows with its length, ending as the whole text renders', async (_name, length, size) => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ schemaVersion: 5, layout: { last: { selectedConversationId: 'c1' } } }));
    const ipc = new FakeIpc((command, args) => (command === 'core_session_events_tail' ? transcript.slice(0, 2) : answers(command, args))).install();
    render(<Workbench />);
    await screen.findByTestId('user-message');
    const random = randomSource(length);
    let text = '';
    while (text.length < length) text += `## Part ${text.length}\n\n${sampleMarkdown(random, 8)}\n\n`;
    const live = (kind: string, payload: unknown) => act(async () => ipc.deliver('runtime:event', { origin: 'test', payload: event(kind, payload) }));

    // Each piece drawn before the next arrives, a frame passing after each: the most work the
    // pieces can cause. The frames come as soon as they are asked for.
    vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => setTimeout(() => run(performance.now()), 0));
    const frame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    const before = markdownCharactersParsed();
    for (const delta of evenDeltas(text, size)) {
      await live('item/agentMessage/delta', { itemId: 'm9', delta });
      await frame();
      act(() => finishWork());
    }
    await live('item/completed', { item: { type: 'agentMessage', id: 'm9', text } });
    const answer = screen.getByTestId('agent-message');
    await waitFor(() => expect(answer.dataset.done).toBe('true'));
    act(() => finishWork());
    const parsed = markdownCharactersParsed() - before;
    expect(parsed).toBeLessThan(8 * text.length);

    const shown = answer.querySelector('.markdown')!;
    const whole = document.createElement('div');
    whole.innerHTML = renderMarkdown(text);
    expect(shown.innerHTML === whole.innerHTML).toBe(true);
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
