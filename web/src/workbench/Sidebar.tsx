// The workbench's sidebar: a new conversation, the conversation list, the navigation to the other
// views, and the panel toggles with the local model's phase.
import type { DevureStatus } from '../generated/commands';
import type { Preferences } from '../page/preferences';
import { isRegistered } from '../page/registered';
import { ConversationList } from './ConversationList';
import type { ConversationEntry } from './conversationList';
import { isNavView, shownNavViews, type View } from './viewState';

export interface SidebarProps {
  title: string;
  width: number;
  view: View;
  conversations: ConversationEntry[];
  /** The preferences document, which keeps each conversation's title, pin and archive. */
  preferences: Preferences;
  keep: (change: (p: Preferences) => Preferences) => void;
  statusOf: (id: string) => string;
  devure: DevureStatus | null;
  onView: (view: View) => void;
  onToggleTerminal: () => void;
  onToggleSidePanel: () => void;
}

/** The view a listed conversation opens in. */
function viewOf(c: ConversationEntry): View {
  return c.kind === 'codex' ? { kind: 'chat', chatId: c.id } : { kind: c.mode ?? 'sync', sessionId: c.id };
}

function isOpen(view: View, id: string): boolean {
  return (view.kind === 'chat' && view.chatId === id) || (isNavView(view) && 'sessionId' in view && view.sessionId === id);
}

export function Sidebar(props: SidebarProps) {
  const { view, conversations, onView } = props;
  return (
    <aside className="sidebar" style={{ width: props.width }}>
      <div className="brand" data-orvex-drag-region>
        <strong>{props.title}</strong>
      </div>
      <button className="primary wide" onClick={() => onView({ kind: 'landing' })} data-testid="new-conversation">
        New conversation
      </button>
      <ConversationList
        conversations={conversations}
        preferences={props.preferences}
        keep={props.keep}
        isOpen={(c) => isOpen(view, c.id)}
        onOpen={(c) => onView(viewOf(c))}
        statusOf={props.statusOf}
      />
      <nav className="sidebar-nav" aria-label="Views">
        {shownNavViews(isRegistered).map(([label, target]) => (
          <button key={label} className={view.kind === target.kind ? 'active' : ''} onClick={() => onView(target)} data-testid={`nav-${label}`}>
            {label}
          </button>
        ))}
        <button className={view.kind === 'connectors' ? 'active' : ''} onClick={() => onView({ kind: 'connectors' })} data-testid="nav-connectors">
          Connectors
        </button>
        <button className={view.kind === 'settings' ? 'active' : ''} onClick={() => onView({ kind: 'settings', section: 'general' })} data-testid="nav-settings">
          Settings
        </button>
      </nav>
      <div className="sidebar-footer">
        <button onClick={props.onToggleTerminal} data-testid="toggle-terminal" title="Terminal (Ctrl+J)">
          Terminal
        </button>
        <button onClick={props.onToggleSidePanel} data-testid="toggle-side-panel">
          Diagnostics
        </button>
        {props.devure && <span className="muted small">Local model: {props.devure.phase}</span>}
      </div>
    </aside>
  );
}
