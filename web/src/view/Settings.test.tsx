import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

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
  ])('says why one in the state %s is neither shown nor saved', async (state, why) => {
    showContext(agentsFile(state, false));
    expect((await screen.findByTestId(`agents-${state}`)).textContent).toMatch(why);
    expect(screen.queryByText('Save')).toBeNull();
  });

  it('offers its own file for editing without that note', async () => {
    showContext(agentsFile('overriding', true, 'be brief'));
    expect(await screen.findByText('Save')).toBeTruthy();
    expect(screen.queryByTestId('agents-outside')).toBeNull();
  });
});
