// The sidebar's conversations: pinned ones first in their order, then the rest as listed, and an
// "Archived" section. Each row offers rename, pin (and moving a pinned one), archive or restore;
// a conversation whose turn completed while another was shown carries an unread mark. All of
// it is kept in the preferences document. A title being edited is kept in the window's drafts
// until it is given (Enter) or dropped (Escape), so hiding the sidebar loses none of it.
import { useState } from 'react';

import { useDraft, type DraftSlot } from '../page/drafts';
import type { Preferences } from '../page/preferences';
import type { ConversationEntry } from './conversationList';
import { archived, movedPin, pinned, renamed, shownTitle, sidebarSections } from './keptConversations';

export interface ConversationListProps {
  conversations: ConversationEntry[];
  preferences: Preferences;
  /** Changes the preferences document. */
  keep: (change: (p: Preferences) => Preferences) => void;
  isOpen: (entry: ConversationEntry) => boolean;
  onOpen: (entry: ConversationEntry) => void;
  statusOf: (id: string) => string;
}

/** A conversation's title as the user edits it, and the title it was when the editing began. */
const titleSlot = (id: string): DraftSlot<{ text: string; base: string } | null> => ({
  key: `conversation:${id}:title`,
  empty: null,
  unsaved: (edit) => edit !== null && edit.text.trim() !== edit.base,
  label: 'A conversation title being edited',
});

type RowProps = Omit<ConversationListProps, 'conversations'> & {
  entry: ConversationEntry;
  menuOpen: boolean;
  onMenu: (open: boolean) => void;
};

function Row({ entry, preferences: p, keep, isOpen, onOpen, statusOf, menuOpen, onMenu }: RowProps) {
  const [edit, setEdit] = useDraft(titleSlot(entry.id));
  const kept = p.conversations[entry.id];
  const title = shownTitle(p, entry);
  const editing = edit?.text ?? null;
  const change = (work: (p: Preferences) => Preferences) => {
    keep(work);
    onMenu(false);
  };
  if (editing !== null) {
    return (
      <form
        className="conversation-rename"
        onSubmit={(e) => {
          e.preventDefault();
          keep((doc) => renamed(doc, entry.id, editing, entry.title));
          setEdit(null);
        }}
      >
        <input
          autoFocus
          aria-label="Conversation title"
          value={editing}
          onChange={(e) => {
            const text = e.target.value;
            setEdit((current) => ({ base: current?.base ?? title, text }));
          }}
          onKeyDown={(e) => e.key === 'Escape' && setEdit(null)}
          data-testid="conversation-title-input"
        />
      </form>
    );
  }
  return (
    <div className="conversation-row" data-testid="conversation-row" data-id={entry.id} data-pinned={kept?.pinned ? 'true' : undefined}>
      <button className={isOpen(entry) ? 'active' : ''} onClick={() => onOpen(entry)} title={title}>
        <span className={`dot ${statusOf(entry.id)}`} />
        {title}
        {p.unreadCompletedChats.includes(entry.id) && <span className="unread" aria-label="unread" data-testid="conversation-unread" />}
      </button>
      <button className="icon" aria-label={`Actions for ${title}`} aria-expanded={menuOpen} onClick={() => onMenu(!menuOpen)} data-testid="conversation-menu">
        ⋯
      </button>
      {menuOpen && (
        <div className="conversation-actions" role="menu">
          <button role="menuitem" onClick={() => (setEdit({ text: title, base: title }), onMenu(false))} data-testid="conversation-rename">
            Rename
          </button>
          {!kept?.archived && (
            <button role="menuitem" onClick={() => change((doc) => pinned(doc, entry.id, !kept?.pinned))} data-testid="conversation-pin">
              {kept?.pinned ? 'Unpin' : 'Pin'}
            </button>
          )}
          {kept?.pinned && !kept.archived && (
            <>
              <button role="menuitem" onClick={() => change((doc) => movedPin(doc, entry.id, -1))} data-testid="conversation-up">
                Move up
              </button>
              <button role="menuitem" onClick={() => change((doc) => movedPin(doc, entry.id, 1))} data-testid="conversation-down">
                Move down
              </button>
            </>
          )}
          <button role="menuitem" onClick={() => change((doc) => archived(doc, entry.id, !kept?.archived))} data-testid="conversation-archive">
            {kept?.archived ? 'Restore' : 'Archive'}
          </button>
        </div>
      )}
    </div>
  );
}

export function ConversationList(props: ConversationListProps) {
  const [menu, setMenu] = useState<string | null>(null);
  const sections = sidebarSections(props.conversations, props.preferences);
  const row = (entry: ConversationEntry) => (
    <Row key={entry.id} {...props} entry={entry} menuOpen={menu === entry.id} onMenu={(open) => setMenu(open ? entry.id : null)} />
  );
  return (
    <nav className="conversation-list" aria-label="Conversations">
      {props.conversations.length === 0 && <p className="muted small">No conversations yet.</p>}
      {sections.pinned.length > 0 && (
        <div data-testid="pinned-section">
          <h4 className="muted small">Pinned</h4>
          {sections.pinned.map(row)}
        </div>
      )}
      {sections.recent.map(row)}
      {sections.archived.length > 0 && (
        <details data-testid="archived-section">
          <summary className="muted small">Archived ({sections.archived.length})</summary>
          {sections.archived.map(row)}
        </details>
      )}
    </nav>
  );
}
