// The folders a conversation's agent may work in: the conversation's workspace and attached
// folders, recent folders to attach again, and the agent's pending requests for more access.
import { useEffect, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ConversationWorkspaceScope, WorkspaceGrantRequest } from '../generated/commands';
import { useToastGuard } from './common';

export interface FolderControlProps {
  sessionId: string;
  /** Changes when the conversation's session may have come into being, so the scope is read again. */
  started?: boolean;
  beforeChange?: () => Promise<void>;
}

export function FolderControl({ sessionId, started, beforeChange }: FolderControlProps) {
  const guard = useToastGuard();
  const [scope, setScope] = useState<ConversationWorkspaceScope | null>(null);
  const [open, setOpen] = useState(false);
  const [grants, setGrants] = useState<WorkspaceGrantRequest[]>([]);
  const [recent, setRecent] = useState<string[]>([]);

  useEffect(() => {
    let live = true;
    bridge.workspaceScope.get(sessionId).then(
      (s) => live && setScope(s),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [sessionId, started]);

  const refreshGrants = async () => {
    const list = await guard(bridge.workspaceScope.listGrants(sessionId));
    if (list) setGrants(list);
  };
  const toggle = async () => {
    const next = !open;
    setOpen(next);
    if (!next) return;
    await refreshGrants();
    const folders = await guard(bridge.workspaceScope.listRecentFolders());
    if (folders) setRecent(folders);
  };
  const show = (next: ConversationWorkspaceScope | null | undefined) => next !== undefined && setScope(next);
  // A folder chosen before the first message first creates the conversation it belongs to.
  const attach = async (work: () => Promise<ConversationWorkspaceScope | null>) => {
    if (beforeChange && !(await guard(beforeChange().then(() => true)))) return;
    show(await guard(work()));
  };

  const pending = grants.filter((g) => g.status === 'pending');
  return (
    <div className="folder-control" data-testid="folder-control">
      <button onClick={() => void toggle()} title="Folders this conversation may use">
        {scope ? scope.workspace : 'Folders'}
        {scope && scope.attachments.length > 0 ? ` +${scope.attachments.length}` : ''}
        {pending.length > 0 ? ` · ${pending.length} request(s)` : ''}
      </button>
      {open && (
        <div className="folder-menu">
          {scope?.attachments.map((a) => (
            <div key={a.path} className="row">
              <code>{a.path}</code> <span className="muted">{a.access === 'read_write' ? 'read and write' : 'read only'}</span>
              <button className="icon" aria-label={`Remove ${a.path}`} onClick={() => void guard(bridge.workspaceScope.removeAttachment(sessionId, a.path)).then(show)}>
                ×
              </button>
            </div>
          ))}
          <div className="actions">
            <button onClick={() => void attach(() => bridge.workspaceScope.chooseAndAttach(sessionId, 'read_write'))} data-testid="attach-folder">
              Attach a folder…
            </button>
            <button onClick={() => void attach(() => bridge.workspaceScope.chooseAndAttach(sessionId, 'read_only'))}>Attach read only…</button>
          </div>
          {recent.length > 0 && (
            <>
              <p className="muted">Recent</p>
              {recent.map((path) => (
                <button key={path} className="link" onClick={() => void attach(() => bridge.workspaceScope.attachRecent(sessionId, path))}>
                  {path}
                </button>
              ))}
            </>
          )}
          {pending.map((g) => (
            <div key={g.id} className="row">
              <span>
                The agent asks for {g.access === 'read_write' ? 'write' : 'read'} access to <code>{g.path}</code>: {g.reason}
              </span>
              <button className="primary" onClick={() => void guard(bridge.workspaceScope.approveRequest(g.id)).then((s) => (show(s), refreshGrants()))}>
                Allow
              </button>
              <button onClick={() => void guard(bridge.workspaceScope.denyRequest(g.id)).then(() => refreshGrants())}>Deny</button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
