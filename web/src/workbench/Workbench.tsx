// The workbench: the conversation list at the side, the open view in the middle, the side panel
// on the right and the terminal panel below. One view state decides what is shown; the state
// itself lives in the hooks beside this file, the logic in plain modules.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import { tellShellOfUnsaved, usePageDrafts } from '../page/drafts';
import { installLinkClicks } from '../page/links';
import { blockerText, localModelBlocker } from '../page/localModel';
import { pageDiagnostics } from '../page/pageDiagnostics';
import { isAppError } from '../bridge/errors';
import { ToastHost, useToast } from '../view/common';
import { AgentSessions, type WorkbenchAgent } from './agentPort';
import { madeHere, type ConversationEntry } from './conversationList';
import { completed } from './keptConversations';
import { MainView } from './MainView';
import { Sidebar } from './Sidebar';
import { useApprovalMode, useModelKnobs, useOpenConversation, useWorkbenchAgent } from './useChat';
import { newId, useAppEvents, useConversationList, useConversationStore } from './useConversations';
import { usePreferences } from './usePreferences';
import { useStartup } from './useStartup';
import { initialView, viewTitle, type View } from './viewState';
import { useTerminalShortcuts, useTheme } from './windowEffects';

const SidePanel = lazy(() => import('../view/SidePanel').then((m) => ({ default: m.SidePanel })));
const TerminalPanel = lazy(() => import('../view/TerminalPanel').then((m) => ({ default: m.TerminalPanel })));

export type { View } from './viewState';

export function Workbench() {
  return (
    <ToastHost>
      <WorkbenchBody />
    </ToastHost>
  );
}

function WorkbenchBody() {
  const toast = useToast();
  const prefs = usePreferences();
  const { preferences, setLayout } = prefs;
  const layout = preferences.layout.last;
  const [view, setView] = useState<View>(() => initialView(layout.selectedConversationId));
  const [newTerminal, setNewTerminal] = useState(0);
  const [folderRound, setFolderRound] = useState(0);
  const sessions = useMemo(() => new AgentSessions(), []);
  const diagnostics = useMemo(() => pageDiagnostics(), []);
  const model = useModelKnobs();
  // The window asks before it closes over texts the user typed and has not saved.
  const drafts = usePageDrafts();
  useEffect(() => tellShellOfUnsaved(drafts), [drafts]);

  const agentRef = useRef<WorkbenchAgent>(null as unknown as WorkbenchAgent);
  const readyRef = useRef<(sessionId: string) => Promise<boolean>>(async () => true);
  const refusals = useRef({ describe: (_sessionId: string, _error: unknown): string | null => null, titleOf: (_sessionId: string): string => 'New conversation' });
  const store = useConversationStore({ agent: agentRef, ready: readyRef, refusals, preferences: prefs.current, updatePreferences: prefs.update, report: (d) => diagnostics.report(d), toast });
  // Conversations whose first prompt was refused live only in the preferences until a send goes through.
  const [keptUnsent] = useState<ConversationEntry[]>(() => preferences.unsentPrompts.map((u) => madeHere(u.conversationId, u.title)));
  const list = useConversationList(keptUnsent);
  const approval = useApprovalMode(sessions, store, prefs, toast);
  const startup = useStartup({ listConversations: list.relist, onPermissions: approval.fromPermissions });
  const { workspace, devure } = startup;
  // What stops the chosen local model, told on the landing before a start and instead of a refusal's message.
  const localBlocker = model.target.group === 'local' ? localModelBlocker({ statusError: startup.devureError, status: devure, models: startup.devureModels }, model.target.label) : null;
  refusals.current = {
    describe: (_sessionId, error) => {
      if (model.target.group !== 'local' || !isAppError(error) || error.code !== 'codex_provider_unavailable') return null;
      return localBlocker ? blockerText(model.target.label, localBlocker) : `${model.target.label} could not start on this computer: ${error.message}`;
    },
    titleOf: (sessionId) => prefs.current().conversations[sessionId]?.titleOverride ?? list.conversations.find((c) => c.id === sessionId)?.title ?? 'New conversation',
  };

  const agent = useWorkbenchAgent({ sessions, target: model.target, startup, prefs, store, agentRef, readyRef, toast, show: setView });
  const chatId = view.kind === 'chat' ? view.chatId : null;
  // A finished turn adds usage; a completed one marks its conversation unread unless it is shown.
  useAppEvents(store, sessions, list.relist, setView, (sessionId, method) => {
    startup.refreshUsage();
    if (method === 'turn/completed') prefs.update((p) => completed(p, sessionId, chatId));
  });
  // The landing shows the device usage as it is now: a turn's usage record may be written after
  // the event that reported the turn's end.
  const { refreshUsage, refreshLocalModel } = startup;
  useEffect(() => {
    if (view.kind === 'landing') {
      refreshUsage();
      refreshLocalModel();
    }
  }, [view.kind, refreshUsage, refreshLocalModel]);
  // The conversation last open: new visuals belong to it.
  const lastChatId = useRef<string | null>(chatId);
  if (chatId) lastChatId.current = chatId;
  // A link clicked anywhere opens outside the window or says why not; the window's document stays.
  useEffect(() => installLinkClicks(document, { conversation: () => lastChatId.current, notice: (text) => toast(text, 'error') }), [toast]);
  useOpenConversation({ chatId, conversations: list.conversations, store, sessions, agent, prefs, setTargetId: model.setTargetId });
  useTerminalShortcuts(
    () => setLayout({ bottomPanelVisible: !prefs.current().layout.last.bottomPanelVisible }),
    () => {
      setLayout({ bottomPanelVisible: true });
      setNewTerminal((n) => n + 1);
    },
  );
  useTheme(preferences.appearance);

  const newConversation = useCallback(
    (title: string): string => {
      const id = newId();
      store.begin(id);
      sessions.reconciled.add(id); // made here, under the current mode
      list.add(madeHere(id, title));
      setView({ kind: 'chat', chatId: id });
      return id;
    },
    [store, sessions, list],
  );
  /** Starts the agent session of a conversation the page made and has not sent anything in yet. */
  const ensureStarted = async (sessionId: string) => {
    if (!sessions.started.has(sessionId) && agent.start) await agent.start(sessionId);
  };
  const guarded = (work: () => Promise<unknown>) => void work().catch((error: unknown) => toast(errorText(error), 'error'));

  const openChat = list.conversations.find((c) => c.id === chatId);
  const conversation = chatId ? store.get(chatId) : undefined;
  const title = viewTitle(view, view.kind === 'chat' ? (preferences.conversations[view.chatId]?.titleOverride ?? openChat?.title) : undefined);

  return (
    <div className="workbench" data-view={view.kind}>
      {layout.sidebarVisible && (
        <Sidebar
          title={startup.instance?.displayName ?? 'Orvex'}
          width={layout.sidebarWidth}
          view={view}
          conversations={list.conversations}
          preferences={preferences}
          keep={prefs.update}
          statusOf={(id) => store.statusOf(id)}
          devure={devure}
          onView={setView}
          onToggleTerminal={() => setLayout({ bottomPanelVisible: !layout.bottomPanelVisible })}
          onToggleSidePanel={() => setLayout({ outputPaneVisible: !layout.outputPaneVisible })}
        />
      )}
      <div className="main-column">
        <header className="titlebar" data-orvex-drag-region>
          <button className="icon" aria-label="Toggle sidebar" onClick={() => setLayout({ sidebarVisible: !layout.sidebarVisible })}>
            ☰
          </button>
          <h1 data-testid="view-title">{title}</h1>
        </header>
        <MainView
          view={view}
          onView={setView}
          prefs={prefs}
          knobs={model.knobs}
          agent={agent}
          store={store}
          conversation={conversation}
          chatKey={`${chatId}-${folderRound}`}
          lastChatId={lastChatId.current}
          startup={startup}
          onRetryStore={startup.retryStore}
          localBlocker={localBlocker ? blockerText(model.target.label, localBlocker) : null}
          approval={approval}
          onStart={(prompt) => guarded(() => store.send(newConversation(prompt.slice(0, 60)), prompt))}
          onChooseFolder={() =>
            // "Choose folder…" on the landing view: the conversation is created at once, then the folder attached.
            guarded(async () => {
              const id = newConversation('New conversation');
              await ensureStarted(id);
              await bridge.workspaceScope.chooseAndAttach(id, 'read_write');
              setFolderRound((n) => n + 1);
            })
          }
          ensureStarted={ensureStarted}
        />
        {layout.bottomPanelVisible && (
          <div className="bottom-panel" style={{ height: layout.bottomPanelHeight }}>
            <Suspense fallback={null}>
              <TerminalPanel
                workspaceId={chatId ?? 'default'}
                workspaceRoot={workspace}
                fontFamily={preferences.appearance.terminalFontFamily}
                fontSize={preferences.appearance.terminalFontSize}
                newRequest={newTerminal}
              />
            </Suspense>
          </div>
        )}
      </div>
      {layout.outputPaneVisible && (
        <aside className="side-panel" style={{ width: layout.outputPaneWidth }} data-testid="side-panel">
          <Suspense fallback={null}>
            <SidePanel
              sessionId={chatId}
              visualId={view.kind === 'visuals' ? view.visualId : null}
              conversation={conversation}
              local={model.target.group === 'local'}
              tab={layout.selectedOutputTab}
              onTab={(tab) => setLayout({ selectedOutputTab: tab })}
            />
          </Suspense>
        </aside>
      )}
    </div>
  );
}
