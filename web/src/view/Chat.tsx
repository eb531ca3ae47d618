// A conversation with the coding agent: its bar (folders, model, approval mode), the transcript
// (older events load when it is scrolled to the top, or while its entries do not fill it), pending
// approvals, queued prompts and the composer.
import { memo, useCallback, useLayoutEffect, useRef, useState } from 'react';

import { errorText } from '../bridge/errors';
import { groupSummary, pendingApprovals, shownItems, type ActivityGroup, type TranscriptItem } from '../page/conversation';
import type { Conversation, Conversations } from '../page/conversations';
import { APPROVAL_MODES, imageRefusal } from '../page/composer';
import type { QueuedPrompt, ToolActivityMode } from '../page/preferences';
import { targetOf } from '../page/targets';
import { useToast } from './common';
import { Composer, type Skill } from './Composer';
import { FolderControl } from './FolderControl';
import { useFollowEnd } from './followEnd';
import { useFrameCoalesced } from './frameCoalesced';
import { Markdown } from './Markdown';
import { ModelPicker, type ModelPickerProps } from './ModelPicker';

export interface ChatProps {
  store: Conversations;
  conversation: Conversation | undefined;
  sessionId: string;
  queued: QueuedPrompt[];
  canSend: boolean;
  skills: Skill[];
  fontSize: number;
  toolActivity: ToolActivityMode;
  knobs: ModelPickerProps;
  approvalMode: string;
  onApprovalMode: (mode: string) => void;
  onVoiceSetup: () => void;
  /** Creates the conversation's agent session when it has none yet (before a folder is chosen). */
  ensureStarted: () => Promise<void>;
}

type Control = (kind: 'approve' | 'reject', approvalId: string, always?: boolean) => void;

export function ApprovalCard({ item, onControl }: { item: Extract<TranscriptItem, { kind: 'approval' }>; onControl: Control }) {
  return (
    <div className={`approval ${item.state}`} data-testid="approval" data-approval-id={item.approvalId} data-state={item.state}>
      <span className="label">{item.approvalKind.replace(/_/g, ' ')}</span>
      {item.command ? (
        <span className="command">
          <code data-testid="approval-command">{item.command}</code>
          {item.cwd && <span className="muted" data-testid="approval-folder"> in {item.cwd}</span>}
        </span>
      ) : (
        <code>{item.summary}</code>
      )}
      {item.state === 'pending' ? (
        <span className="actions">
          <button className="primary" onClick={() => onControl('approve', item.approvalId)} data-testid="approve">
            Approve
          </button>
          {item.alwaysSupported && (
            <button onClick={() => onControl('approve', item.approvalId, true)} data-testid="always">
              Always
            </button>
          )}
          <button onClick={() => onControl('reject', item.approvalId)} data-testid="reject">
            Reject
          </button>
        </span>
      ) : (
        <span className="muted">{item.state}</span>
      )}
    </div>
  );
}

function Activity({ item }: { item: Extract<TranscriptItem, { kind: 'activity' }> }) {
  const failed = typeof item.exitCode === 'number' && item.exitCode !== 0;
  return (
    <details className={`activity ${failed ? 'failed' : ''}`} data-testid="activity">
      <summary>
        <span className="label">{item.label}</span> <code>{item.detail}</code>
        {typeof item.exitCode === 'number' && <span className="muted"> · exit {item.exitCode}</span>}
        {item.running && <span className="muted"> · running…</span>}
        {item.interrupted && (
          <span className="muted" data-testid="interrupted">
            {' '}
            · interrupted
          </span>
        )}
        {item.declined && <span className="muted" data-testid="declined"> · declined</span>}
      </summary>
      {item.output ? <pre className="output">{item.output}</pre> : <p className="muted small">{item.running ? 'No output yet.' : 'No output recorded.'}</p>}
    </details>
  );
}

// An entry is drawn again only when it changed: a streamed answer changes one entry many times a
// second, and the others stay as they are.
const Item = memo(function Item({ item, onControl }: { item: TranscriptItem | ActivityGroup; onControl: Control }) {
  switch (item.kind) {
    case 'user':
      return (
        <div className={`message user ${item.pending ? 'pending' : ''}`} data-testid="user-message" data-unsent={item.unsent === true}>
          {item.text}
          {item.unsent && (
            <span className="muted small unsent" data-testid="unsent">
              {' '}
              · not sent
            </span>
          )}
          {item.images && (
            <ul className="message-images" aria-label="Images sent">
              {item.images.map((path) => (
                <li key={path} title={path}>
                  {path.split('/').pop()}
                </li>
              ))}
            </ul>
          )}
        </div>
      );
    case 'agent':
      return (
        <div className={`message agent ${item.done ? '' : 'streaming'} ${item.stopped ? 'stopped' : ''}`} data-testid="agent-message" data-done={item.done} data-stopped={item.stopped === true}>
          {item.loading ? (
            <p className="muted" data-loading="true">
              Loading the answer…
            </p>
          ) : (
            <Markdown source={item.text} streaming={!item.done} />
          )}
          {item.stopped && <p className="muted small">Stopped</p>}
        </div>
      );
    case 'activity':
      return <Activity item={item} />;
    case 'group':
      return (
        <details className="activity-group">
          <summary className="muted">{groupSummary(item)}</summary>
          {item.items.map((a) => (
            <Activity key={a.id} item={a} />
          ))}
        </details>
      );
    case 'approval':
      return <ApprovalCard item={item} onControl={onControl} />;
    case 'notice':
      return (
        <div className={`notice ${item.tone}`} role={item.tone === 'error' ? 'alert' : undefined} data-testid="notice">
          {item.text}
          {item.lines && (
            <pre className="notice-lines" aria-label="The agent's last lines on its standard error">
              {item.lines.join('\n')}
            </pre>
          )}
        </div>
      );
  }
});

/**
 * A conversation's view. While a turn runs its answer may arrive in a hundred pieces a second,
 * each changing the props: the view is then drawn again at most once a frame.
 */
export function Chat(props: ChatProps) {
  const shown = useFrameCoalesced(props, props.conversation?.status === 'running');
  return <ChatView {...shown} />;
}

const ChatView = memo(function ChatView(props: ChatProps) {
  const { store, conversation, sessionId, queued, canSend, skills, fontSize, knobs } = props;
  const target = knobs.target;
  const toast = useToast();
  const [pendingImages, setPendingImages] = useState(0);
  const items = conversation?.items ?? [];
  const status = conversation?.status ?? 'idle';
  const busy = status === 'running' || status === 'waiting';

  // With its top in view, the transcript loads its older events: scrolled there by the reader,
  // it keeps the reader's place (the entry in view stays where it is while those read come in
  // above it and take their heights); not filled by its entries, it loads until it is filled or
  // shows the conversation's start (a failed load is not tried again but by the reader). An entry
  // that still loads or is still being drawn (a long answer just opened) may fill it once drawn:
  // the check is made again as it grows.
  const loadOlder = (byReader: boolean) => {
    const el = list.current;
    if (!el || !conversation?.page.hasOlder || (!byReader && conversation.loadError)) return;
    if (!byReader && el.querySelector('[data-loading="true"]')) return;
    void store.loadOlder(sessionId);
  };
  // The transcript keeps to its newest entry until the reader scrolls away; a message the reader
  // sends brings it back to the end. Checked once the document holds a change, before it is shown.
  const { list, content, onScroll, keepToEnd, follow, release } = useFollowEnd(loadOlder);
  useLayoutEffect(keepToEnd, [items, conversation?.page.hasOlder, conversation?.loadError, conversation?.loading, keepToEnd]);
  const submit = (text: string, images: string[]) => {
    follow();
    return store.submit(sessionId, text, images);
  };

  const guarded = (work: Promise<unknown>) => work.catch((error: unknown) => toast(errorText(error), 'error'));
  const controlNow = useRef<Control>(() => undefined);
  controlNow.current = (kind, approvalId, always) =>
    void guarded(store.resolve(sessionId, { kind, approvalId, decision: always ? 'always' : undefined }));
  // One function for the life of the view, so that entries that did not change are not drawn again.
  const control = useCallback<Control>((...args) => controlNow.current(...args), []);
  const pickTarget = (id: string) => {
    const refused = imageRefusal(targetOf(id), pendingImages);
    if (refused) return toast(refused, 'error');
    knobs.onTarget(id);
  };
  const waiting = pendingApprovals(items);

  return (
    <div className="chat" data-testid="chat" data-status={status} style={{ fontSize }}>
      <div className="chat-bar">
        <FolderControl sessionId={sessionId} started={(conversation?.page.events.length ?? 0) > 0} beforeChange={props.ensureStarted} />
        <span className="spacer" />
        <ModelPicker {...knobs} onTarget={pickTarget} />
        <select
          value={props.approvalMode}
          onChange={(e) => props.onApprovalMode(e.target.value)}
          aria-label="Approval mode"
          title={APPROVAL_MODES.find(([id]) => id === props.approvalMode)?.[1]}
          className="approval-mode"
          data-testid="chat-approval-mode"
        >
          {APPROVAL_MODES.map(([id, label, , , short]) => (
            <option key={id} value={id} title={label}>
              {short}
            </option>
          ))}
        </select>
      </div>
      <div className="transcript" ref={list} onScroll={onScroll} data-testid="transcript">
        {conversation?.page.hasOlder && <p className="muted center">Scroll up for older events</p>}
        {conversation?.loadError && <p className="error">{conversation.loadError}</p>}
        {conversation?.loading && items.length === 0 && (
          <p className="muted center" data-loading="true" data-testid="transcript-loading">
            Loading the conversation…
          </p>
        )}
        <div className="transcript-items" ref={content}>
          {shownItems(items, props.toolActivity).map((item) => (
            <Item key={`${item.kind}-${item.id}`} item={item} onControl={control} />
          ))}
        </div>
        {busy && <p className="muted working">{status === 'waiting' ? 'Waiting for your approval…' : 'Working…'}</p>}
      </div>
      {waiting.length > 0 && (
        <button
          className="link approvals-hint"
          onClick={() => {
            const card = list.current?.querySelector(`[data-approval-id="${CSS.escape(waiting[0].approvalId)}"]`);
            if (!card) return;
            release();
            card.scrollIntoView({ block: 'center' });
          }}
        >
          {waiting.length === 1 ? 'One approval is waiting' : `${waiting.length} approvals are waiting`}
        </button>
      )}
      {queued.length > 0 && (
        <ul className="queue" aria-label="Queued prompts" data-testid="queued-prompts">
          {queued.map((q) => (
            <li key={q.id}>
              <span>{q.text}</span>
              <button onClick={() => void guarded(store.promote(q))} disabled={!busy}>
                Steer now
              </button>
            </li>
          ))}
        </ul>
      )}
      {conversation?.retryText && (
        <div className="retry">
          <button onClick={() => void guarded(store.send(sessionId, conversation.retryText!, conversation.retryImages ?? []))}>Retry</button>
        </div>
      )}
      <Composer
        target={target}
        busy={busy}
        canSend={canSend}
        skills={skills}
        onSubmit={(text, images) => submit(text, images.map((image) => image.path))}
        onCompact={() => void guarded(store.compact(sessionId).then((notice) => notice && toast(notice)))}
        onStop={() => void guarded(store.cancel(sessionId))}
        onVoiceSetup={props.onVoiceSetup}
        onImages={setPendingImages}
        draftKey={sessionId}
      />
    </div>
  );
});
