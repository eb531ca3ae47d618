// A conversation with the coding agent: the transcript (older events load when it is scrolled to
// the top), pending approvals, queued prompts and the composer.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';

import { errorText } from '../bridge/errors';
import { pendingApprovals, type TranscriptItem } from '../page/conversation';
import type { Conversation, Conversations } from '../page/conversations';
import type { QueuedPrompt } from '../page/preferences';
import { FolderControl } from './FolderControl';
import { useToast } from './common';
import { Markdown } from './Markdown';

export interface ChatProps {
  store: Conversations;
  conversation: Conversation | undefined;
  sessionId: string;
  queued: QueuedPrompt[];
  canSend: boolean;
  skills: Array<{ id: string; name: string; description: string }>;
  fontSize: number;
}

interface SlashEntry {
  id: string;
  label: string;
  detail: string;
}

/** The slash menu's entries matching what follows the "/" typed at the start of the draft. */
export function slashEntries(draft: string, skills: ChatProps['skills']): SlashEntry[] | null {
  if (!draft.startsWith('/') || /\s/.test(draft)) return null;
  const query = draft.slice(1).toLowerCase();
  const entries: SlashEntry[] = [
    { id: 'compact', label: 'Compact context', detail: 'Summarize the conversation to free context' },
    ...skills.map((skill) => ({ id: `skill:${skill.id}`, label: skill.name, detail: skill.description })),
  ];
  return entries.filter((e) => e.label.toLowerCase().includes(query) || e.id.toLowerCase().includes(query));
}

function Item({ item, onControl }: { item: TranscriptItem; onControl: (kind: 'approve' | 'reject', approvalId: string, always?: boolean) => void }) {
  switch (item.kind) {
    case 'user':
      return (
        <div className={`message user ${item.pending ? 'pending' : ''}`} data-testid="user-message">
          {item.text}
        </div>
      );
    case 'agent':
      return (
        <div className={`message agent ${item.done ? '' : 'streaming'}`} data-testid="agent-message">
          <Markdown source={item.text} />
        </div>
      );
    case 'activity':
      return (
        <div className="activity">
          <span className="label">{item.label}</span> <code>{item.detail}</code>
        </div>
      );
    case 'approval':
      return (
        <div className={`approval ${item.state}`} data-testid="approval" data-approval-id={item.approvalId}>
          <span className="label">{item.approvalKind.replace(/_/g, ' ')}</span>
          <code>{item.summary}</code>
          {item.state === 'pending' ? (
            <span className="actions">
              <button className="primary" onClick={() => onControl('approve', item.approvalId)} data-testid="approve">
                Approve
              </button>
              {item.alwaysSupported && <button onClick={() => onControl('approve', item.approvalId, true)}>Always</button>}
              <button onClick={() => onControl('reject', item.approvalId)}>Reject</button>
            </span>
          ) : (
            <span className="muted">{item.state}</span>
          )}
        </div>
      );
    case 'notice':
      return (
        <div className={`notice ${item.tone}`} role={item.tone === 'error' ? 'alert' : undefined}>
          {item.text}
        </div>
      );
  }
}

export function Chat({ store, conversation, sessionId, queued, canSend, skills, fontSize }: ChatProps) {
  const toast = useToast();
  const [draft, setDraft] = useState('');
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const items = conversation?.items ?? [];
  const status = conversation?.status ?? 'idle';
  const busy = status === 'running' || status === 'waiting';

  // Follow the newest message unless the user scrolled up to read.
  useEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [items]);

  const guarded = (work: Promise<unknown>) => work.catch((error: unknown) => toast(errorText(error), 'error'));
  const submit = () => {
    const text = draft.trim();
    if (!text) return;
    setDraft('');
    void guarded(store.submit(sessionId, text));
  };
  const menu = slashEntries(draft, skills);
  const choose = (entry: SlashEntry) => {
    if (entry.id === 'compact') {
      setDraft('');
      void guarded(store.compact(sessionId).then((notice) => notice && toast(notice)));
    } else {
      setDraft(`/${entry.label} `);
    }
  };
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && menu && menu.length > 0) {
      event.preventDefault();
      choose(menu[0]);
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      submit();
    }
  };
  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    if (el.scrollTop === 0 && conversation?.page.hasOlder) {
      const height = el.scrollHeight;
      void store.loadOlder(sessionId).then(() => {
        if (list.current) list.current.scrollTop = list.current.scrollHeight - height;
      });
    }
  };
  const control = (kind: 'approve' | 'reject', approvalId: string, always?: boolean) =>
    void guarded(store.resolve(sessionId, { kind, approvalId, decision: always ? 'always' : undefined }));

  return (
    <div className="chat" data-testid="chat" data-status={status} style={{ fontSize }}>
      <FolderControl sessionId={sessionId} />
      <div className="transcript" ref={list} onScroll={onScroll} data-testid="transcript">
        {conversation?.page.hasOlder && <p className="muted center">Scroll up for older events</p>}
        {conversation?.loadError && <p className="error">{conversation.loadError}</p>}
        {items.map((item) => (
          <Item key={`${item.kind}-${item.id}`} item={item} onControl={control} />
        ))}
        {busy && <p className="muted working">{status === 'waiting' ? 'Waiting for your approval…' : 'Working…'}</p>}
      </div>
      {pendingApprovals(items).length > 0 && <p className="muted approvals-hint">{pendingApprovals(items).length} approval(s) waiting</p>}
      {queued.length > 0 && (
        <ul className="queue" aria-label="Queued prompts">
          {queued.map((q) => (
            <li key={q.id}>
              <span>{q.text}</span>
              <button onClick={() => void guarded(store.promote(q))}>Steer now</button>
            </li>
          ))}
        </ul>
      )}
      {conversation?.retryText && (
        <div className="retry">
          <button onClick={() => void guarded(store.send(sessionId, conversation.retryText!))}>Retry</button>
        </div>
      )}
      {menu && menu.length > 0 && (
        <ul className="slash-menu" role="listbox" data-testid="slash-menu">
          {menu.map((entry) => (
            <li key={entry.id}>
              <button onClick={() => choose(entry)}>
                <strong>{entry.label}</strong> <span className="muted">{entry.detail}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="composer">
        <textarea
          value={draft}
          placeholder={canSend ? 'Message the agent' : 'The coding agent is not available in this build'}
          disabled={!canSend}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKey}
          rows={3}
          data-testid="composer"
        />
        <div className="composer-actions">
          {busy && (
            <button onClick={() => void guarded(store.cancel(sessionId))} data-testid="stop">
              Stop
            </button>
          )}
          <button className="primary" onClick={submit} disabled={!canSend || !draft.trim()} data-testid="send">
            Send
          </button>
        </div>
      </div>
    </div>
  );
}
