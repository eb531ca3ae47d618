import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { DraftsContext, PageDrafts } from '../page/drafts';
import { defaultPreferences } from '../page/preferences';
import { FakeIpc } from '../test/fakeIpc';
import { Settings } from './Settings';

afterEach(cleanup);

const agentsFile = (state: string, editable: boolean, content = '') => ({ path: '/w/AGENTS.md', content, state, editable, version: null });

function snapshotWith(workspaceAgents: ReturnType<typeof agentsFile>) {
  return {
    forgewayAgents: { path: 'bundled://FORGEWAY_AGENTS.md', content: '', state: 'bundled', editable: false, version: '0.4.0' },
    workspaceAgents,
    cookbooks: { enabled: false, installed: false, phase: 'off', pin: null, digest: null, path: null, lastFetch: null, detail: null },
    skills: [],
    mcpGroups: [],
  };
}

function showContext(workspaceAgents: ReturnType<typeof agentsFile>) {
  new FakeIpc((command) => (command === 'context_snapshot' ? snapshotWith(workspaceAgents) : [])).install();
  render(<Settings section="context" onSection={() => {}} preferences={defaultPreferences()} onPreferences={() => {}} workspace="/w" approvalBusy={false} onApprovalMode={() => {}} />);
}

describe('the workspace AGENTS.md', () => {
  it.each([
    ['outside', /link to a file outside the workspace/],
    ['too_large', /larger than 1 MiB/],
    ['not_utf8', /not UTF-8 text/],
    ['unreadable', /cannot be read/],
    ['not_a_file', /not a regular file/],
  ])('says why one in the state %s is neither shown nor saved', async (state, why) => {
    showContext(agentsFile(state, false));
    expect((await screen.findByTestId(`agents-${state}`)).textContent).toMatch(why);
    expect(screen.queryByText('Save')).toBeNull();
  });

  // The agent writes the same file while the user edits it: a reload keeps the typed text, a
  // Save from the text the user began with is refused and both texts are shown, and the next
  // Save is made knowing the file's text.
  it('keeps what the user typed through reloads and shows a change made in the workspace beside it', async () => {
    let file = 'be brief';
    const skill = { id: 'review', name: 'Review', description: '', source: 'bundled', enabled: true, editable: false, content: '', path: null };
    const saves: Array<{ content: string; base: string | null }> = [];
    const ipc = new FakeIpc((command, args) => {
      const a = args as { content: string; base: string | null };
      if (command === 'context_snapshot') return { ...snapshotWith(agentsFile('overriding', true, file)), skills: [skill] };
      if (command === 'context_workspace_agents_update') {
        saves.push({ content: a.content, base: a.base });
        if (a.base !== file) throw { code: 'io', message: 'AGENTS.md changed since it was read (the agent or another program wrote it); it is not written', detail: '' };
        file = a.content;
      }
      return [];
    }).install();
    render(<Settings section="context" onSection={() => {}} preferences={defaultPreferences()} onPreferences={() => {}} workspace="/w" approvalBusy={false} onApprovalMode={() => {}} />);
    const box = (await screen.findByLabelText('Workspace AGENTS.md')) as HTMLTextAreaElement;
    await waitFor(() => expect(box.value).toBe('be brief'));
    fireEvent.change(box, { target: { value: 'be brief and kind' } });

    // A skill switched meanwhile reloads the snapshot; the typed text stays.
    const snapshots = () => ipc.calls.filter((c) => c.command === 'context_snapshot').length;
    const reloaded = async () => {
      const before = snapshots();
      fireEvent.click(screen.getByRole('checkbox', { name: /Review/ }));
      await waitFor(() => expect(snapshots()).toBeGreaterThan(before));
      await act(() => new Promise((settled) => setTimeout(settled, 0)));
    };
    await reloaded();
    expect(box.value).toBe('be brief and kind');

    file = 'rules the agent wrote';
    fireEvent.click(screen.getByText('Save'));
    expect((await screen.findByTestId('agents-stored')).textContent).toBe('rules the agent wrote');
    expect(box.value).toBe('be brief and kind');
    expect(file).toBe('rules the agent wrote');

    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(screen.queryByTestId('agents-changed')).toBeNull());
    expect(saves).toEqual([
      { content: 'be brief and kind', base: 'be brief' },
      { content: 'be brief and kind', base: 'rules the agent wrote' },
    ]);
    expect(file).toBe('be brief and kind');

    // An untouched box takes the file's new text; a changed one can take it when the user asks.
    file = 'second agent text';
    await reloaded();
    await waitFor(() => expect(box.value).toBe('second agent text'));
    fireEvent.change(box, { target: { value: 'mine again' } });
    file = 'third agent text';
    await reloaded();
    await screen.findByTestId('agents-changed');
    fireEvent.click(screen.getByText('Use the stored text'));
    expect(box.value).toBe('third agent text');
    expect(screen.queryByTestId('agents-changed')).toBeNull();
  });

  it('offers its own file for editing without that note', async () => {
    showContext(agentsFile('overriding', true, 'be brief'));
    expect(await screen.findByText('Save')).toBeTruthy();
    expect(screen.queryByTestId('agents-outside')).toBeNull();
  });
});

describe('the advanced connection', () => {
  // config.toml as another writer (the CLI, another window) leaves it between the view's reads.
  const connection = { profile: 'default', backendUrl: 'https://a.example', envFile: '.env', apiKeyEnv: 'ORVEX_KEY' };
  function showAccount() {
    const file = { ...connection };
    const saved: Array<typeof connection> = [];
    const ipc = new FakeIpc((command, args) => {
      if (command === 'orvex_config_get' || command === 'orvex_config_update') {
        if (command === 'orvex_config_update') {
          const { request } = args as { request: typeof connection };
          saved.push({ ...request });
          Object.assign(file, request);
        }
        return {
          ...file, configPath: '/home/u/.orvex/config.toml', apiKeyConfigured: false, apiKeyFingerprint: null, apiKeySource: null,
          workerKeyConfigured: false, openrouterApiKeyConfigured: false, openrouterApiKeyFingerprint: null, openrouterApiKeySource: null,
        };
      }
      return null;
    }).install();
    const page = new PageDrafts();
    const view = () => (
      <DraftsContext.Provider value={page}>
        <Settings section="account" onSection={() => {}} preferences={defaultPreferences()} onPreferences={() => {}} workspace="/w" approvalBusy={false} onApprovalMode={() => {}} />
      </DraftsContext.Provider>
    );
    const shown = render(view());
    const field = (label: string) => screen.findByLabelText(label) as Promise<HTMLInputElement>;
    return { file, saved, ipc, field, reopen: () => { shown.unmount(); render(view()); } };
  }

  it('lets a field the user left alone follow what another writer stored, and Save keeps that value', async () => {
    const { file, saved, field, reopen } = showAccount();
    fireEvent.change(await field('Profile'), { target: { value: 'mine' } });
    file.backendUrl = 'https://b.example';
    // Read again when the tab is opened again, and again by Save.
    reopen();
    await waitFor(async () => expect((await field('Backend URL')).value).toBe('https://b.example'));
    expect((await field('Profile')).value).toBe('mine');
    file.apiKeyEnv = 'OTHER_KEY';
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(saved[0]).toEqual({ profile: 'mine', backendUrl: 'https://b.example', envFile: '.env', apiKeyEnv: 'OTHER_KEY' });
  });

  it('shows a field both changed, saves nothing then, and the next Save stores the typed value knowing the other', async () => {
    const { file, saved, field } = showAccount();
    fireEvent.change(await field('Environment file'), { target: { value: 'mine.env' } });
    file.envFile = 'theirs.env';
    fireEvent.click(screen.getByText('Save'));
    expect((await screen.findByTestId('connection-changed-envFile')).textContent).toContain('theirs.env');
    expect((await field('Environment file')).value).toBe('mine.env');
    expect(saved).toEqual([]);
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(saved[0].envFile).toBe('mine.env');
    await waitFor(() => expect(screen.queryByTestId('connection-changed-envFile')).toBeNull());
  });
});
