import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, expect, it } from 'vitest';

import { DraftsContext, PageDrafts } from '../page/drafts';
import { defaultPreferences, type Preferences } from '../page/preferences';
import { ConversationList } from './ConversationList';
import { madeHere } from './conversationList';

afterEach(cleanup);

const conversations = [madeHere('c1', 'Listed one'), madeHere('c2', 'Listed two')];

it('keeps a title being edited while the sidebar is hidden and shown again; Enter gives it, Escape drops it', () => {
  let kept = defaultPreferences();
  function Sidebar() {
    const [preferences, setPreferences] = useState(kept);
    const keep = (change: (p: Preferences) => Preferences) => setPreferences((p) => (kept = change(p)));
    return <ConversationList conversations={conversations} preferences={preferences} keep={keep} isOpen={() => false} onOpen={() => undefined} statusOf={() => 'idle'} />;
  }
  const page = new PageDrafts();
  const show = () => render(<DraftsContext.Provider value={page}><Sidebar /></DraftsContext.Provider>);
  const rename = (id: string) => {
    fireEvent.click(screen.getAllByTestId('conversation-row').find((r) => r.getAttribute('data-id') === id)!.querySelector('[data-testid="conversation-menu"]')!);
    fireEvent.click(screen.getByTestId('conversation-rename'));
  };
  const input = () => screen.getByTestId('conversation-title-input') as HTMLInputElement;

  let shown = show();
  rename('c1');
  // Renaming begun changes nothing yet.
  expect(page.unsaved()).toEqual([]);
  fireEvent.change(input(), { target: { value: 'Parser fixes' } });
  expect(page.unsaved()).toEqual(['A conversation title being edited']);
  shown.unmount();
  shown = show();
  expect(input().value).toBe('Parser fixes');
  fireEvent.submit(input());
  expect(kept.conversations.c1?.titleOverride).toBe('Parser fixes');
  expect(page.unsaved()).toEqual([]);

  rename('c2');
  fireEvent.change(input(), { target: { value: 'Half a tit' } });
  fireEvent.keyDown(input(), { key: 'Escape' });
  expect(page.unsaved()).toEqual([]);
  shown.unmount();
  show();
  expect(screen.queryByTestId('conversation-title-input')).toBeNull();
  expect(screen.getAllByTestId('conversation-row').map((r) => r.textContent)).toEqual(['Parser fixes⋯', 'Listed two⋯']);
});
