// The workbench: the conversation list at the side, the open view in the middle, the side panel
// on the right and the terminal panel below. One view state decides what is shown; the page's
// preferences and its start-up steps live here.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { errorText } from '../bridge/errors';
import { listen } from '../bridge/events';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { DevureStatus, InstanceDiagnostics } from '../generated/commands';
import { isTurnEnd } from '../page/conversation';
import { approvalModeOf, APPROVAL_MODES, attachmentKey, modelSwitchPlan, policyDiffers } from '../page/composer';
import { Conversations, REAUTH_MESSAGE, type AgentPort } from '../page/conversations';
import { pageDiagnostics } from '../page/pageDiagnostics';
import { loadPreferences, savePreferences, type Preferences } from '../page/preferences';
import { isRegistered } from '../page/registered';
import { markNeedsSignIn } from '../page/subscription';
import { routeRuntimeEvent } from '../page/routing';
import { saveEffort, saveSpeed, sessionStartRequest, storedEffort, storedSpeed, targetOf, targetOfAttachment, DEFAULT_TARGET } from '../page/targets';
import { terminalShortcut } from '../page/terminalFeed';
import { isPage2View, Page2ViewBody, page2Title, PAGE2_NAV, shownBy, type Page2View } from '../page2/Page2Views';
import { sessionMode } from '../vantel/vantelModel';
import { ToastHost, useToast } from './common';
import { Landing } from './Landing';
import type { ModelPickerProps } from './ModelPicker';
import { settingsSection, SETTINGS_SECTIONS, type SettingsSection } from './sections';

// Views other than the landing load when first shown, so an idle window carries less.
const Chat = lazy(() => import('./Chat').then((m) => ({ default: m.Chat })));
const Connectors = lazy(() => import('./Connectors').then((m) => ({ default: m.Connectors })));
const SidePanel = lazy(() => import('./SidePanel').then((m) => ({ default: m.SidePanel })));
const Settings = lazy(() => import('./Settings').then((m) => ({ default: m.Settings })));
const TerminalPanel = lazy(() => import('./TerminalPanel').then((m) => ({ default: m.TerminalPanel })));

export type View =
  | { kind: 'landing' }
  | { kind: 'chat'; chatId: string }
  | { kind: 'connectors' }
  | { kind: 'settings'; section: SettingsSection }
  | Page2View;

const storage = () => window.localStorage;
const windowSize = () => ({ width: window.innerWidth || 1280, height: window.innerHeight || 800 });
const newId = () => (crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`);

interface ConversationEntry {
  id: string;
  title: string;
  status: string;
  kind: 'codex' | 'vantel';
  /** The listed record (an agent conversation's model, provider, approval policy and sandbox). */
  record: Record<string, unknown>;
  /** The view a hosted research-agent session opens in. */
  mode?: 'sync' | 'async';
}

function entriesOf(list: unknown, kind: 'codex' | 'vantel'): ConversationEntry[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((raw) => raw as Record<string, unknown>)
    .filter((s) => s.status !== 'closed')
    .map((s) => ({
      id: String(s.sessionId ?? s.id ?? s.session_id ?? ''),
      title: String(s.title ?? s.name ?? (kind === 'vantel' ? 'Vantel session' : 'Conversation')),
      status: String(s.status ?? ''),
      kind,
      record: s,
      mode: sessionMode(s.target),
    }))
    .filter((s) => s.id.length > 0);
}

/** Where an agent may work by default, and where terminals open. */
async function defaultWorkspace(instance: InstanceDiagnostics | null): Promise<string | null> {
  if (isRegistered('codex_default_workspace')) return (await bridge.codex.defaultWorkspace()) as string;
  try {
    const access = await bridge.config.getWorkspaceAccess();
    if (access.allowedRoots.length > 0) return access.allowedRoots[0];
  } catch {
    // fall through to the data root
  }
  return instance?.dataRoot ?? null;
}

export function Workbench() {
  return (
    <ToastHost>
      <WorkbenchBody />
    </ToastHost>
  );
}

function WorkbenchBody() {
  const toast = useToast();
  const [preferences, setPreferences] = useState<Preferences>(() => loadPreferences(storage(), windowSize()));
  const prefsRef = useRef(preferences);
  prefsRef.current = preferences;
  const updatePreferences = useCallback((change: (p: Preferences) => Preferences) => {
    setPreferences((p) => {
      const next = change(p);
      prefsRef.current = next;
      savePreferences(storage(), next);
      return next;
    });
  }, []);
  const layout = preferences.layout.last;
  const setLayout = (change: Partial<Preferences['layout']['last']>) =>
    updatePreferences((p) => ({ ...p, layout: { ...p.layout, last: { ...p.layout.last, ...change } } }));

  const [view, setView] = useState<View>(() =>
    preferences.layout.last.selectedConversationId ? { kind: 'chat', chatId: preferences.layout.last.selectedConversationId } : { kind: 'landing' },
  );
  const [instance, setInstance] = useState<InstanceDiagnostics | null>(null);
  const [workspace, setWorkspace] = useState<string | null>(null);
  const [devure, setDevure] = useState<DevureStatus | null>(null);
  const [conversations, setConversations] = useState<ConversationEntry[]>([]);
  const [bootError, setBootError] = useState<string | null>(null);
  const [backendUrl, setBackendUrl] = useState<string | null>(null);
  const [targetId, setTargetId] = useState(DEFAULT_TARGET);
  const [effortRound, setEffortRound] = useState(0);
  const [newTerminal, setNewTerminal] = useState(0);
  const [approvalMode, setApprovalMode] = useState('ask');
  const [folderRound, setFolderRound] = useState(0);
  const [skills, setSkills] = useState<Array<{ id: string; name: string; description: string }>>([]);
  const [accountChoiceMade, setAccountChoiceMade] = useState(() => storage().getItem('orvex.accountChoiceMade') === '1');
  const target = targetOf(targetId);
  const effort = useMemo(() => storedEffort(storage(), target), [target, effortRound]); // eslint-disable-line react-hooks/exhaustive-deps
  const speed = useMemo(() => storedSpeed(storage(), target), [target, effortRound]); // eslint-disable-line react-hooks/exhaustive-deps
  // The model and its knobs, on the landing view and in a conversation's bar.
  const knobs: ModelPickerProps = {
    target,
    onTarget: setTargetId,
    effort,
    onEffort: (value) => {
      saveEffort(storage(), target, value);
      setEffortRound((r) => r + 1);
    },
    speed,
    onSpeed: (value) => {
      saveSpeed(storage(), target, value);
      setEffortRound((r) => r + 1);
    },
  };

  const diagnostics = useMemo(() => pageDiagnostics(), []);
  const permissions = useRef<{ approvalPolicy: string; sandboxMode: string }>({ approvalPolicy: 'untrusted', sandboxMode: 'workspace-write' });
  const threadIds = useRef(new Map<string, string>());
  /** The attachment (provider and model) each conversation last ran on, and the ones started. */
  const sentWith = useRef(new Map<string, string>());
  const started = useRef(new Set<string>());

  const storeRef = useRef<Conversations | null>(null);
  const agent = useMemo<AgentPort & { start: ((sessionId: string) => Promise<void>) | null }>(() => {
    const start = (sessionId: string) =>
      sessionStartRequest(targetOf(targetId), {
        sessionId,
        workspace: workspace ?? '',
        approvalPolicy: permissions.current.approvalPolicy,
        sandbox: permissions.current.sandboxMode,
        threadId: threadIds.current.get(sessionId) ?? null,
        limits: prefsRef.current.agentContext.autoCompactTokenLimits,
        endpoints: { cloud: `${(backendUrl ?? '').replace(/\/+$/, '')}/v1`, chatgpt: 'https://chatgpt.com/backend-api/codex', openrouter: 'https://openrouter.ai/api/v1', devure: devure?.baseUrl ?? null },
        serviceTier: storedSpeed(storage(), targetOf(targetId)),
      });
    return {
      send: isRegistered('codex_turn_send')
        ? async (sessionId, prompt, clientMessageId) => {
            const request = start(sessionId);
            const next = attachmentKey(String(request.providerName), String(request.model));
            const hasHistory = (storeRef.current?.get(sessionId)?.page.events.length ?? 0) > 0;
            const plan = modelSwitchPlan({ previous: sentWith.current.get(sessionId) ?? null, next, target: targetOf(targetId), hasHistory, pendingImages: 0 });
            const answer = await bridge.codex.sendTurn(request, prompt, storedEffort(storage(), targetOf(targetId)), plan.compactBeforeModelSwitch, clientMessageId);
            sentWith.current.set(sessionId, next);
            started.current.add(sessionId);
            return answer;
          }
        : null,
      steer: isRegistered('codex_turn_steer') ? (sessionId, text) => bridge.codex.steerTurn(sessionId, text) : null,
      interrupt: isRegistered('codex_turn_interrupt') ? (sessionId) => bridge.codex.interrupt(sessionId) : null,
      resolveApproval: (sessionId, approvalId, decision) => bridge.codex.resolveApproval(sessionId, approvalId, decision),
      compact: isRegistered('codex_thread_compact') ? (sessionId) => bridge.codex.compact(start(sessionId)) : null,
      close: isRegistered('codex_session_close') ? (sessionId) => bridge.codex.close(sessionId) : null,
      start: isRegistered('codex_session_start')
        ? async (sessionId: string) => {
            const request = start(sessionId);
            await bridge.codex.start(request);
            sentWith.current.set(sessionId, attachmentKey(String(request.providerName), String(request.model)));
            started.current.add(sessionId);
          }
        : null,
    };
  }, [targetId, workspace, devure?.baseUrl, backendUrl]);
  const agentRef = useRef(agent);
  agentRef.current = agent;

  // Before a send: an OpenRouter model needs its key, a ChatGPT model a usable subscription.
  const readyRef = useRef<(sessionId: string) => Promise<boolean>>(async () => true);
  readyRef.current = async () => {
    const group = targetOf(targetId).group;
    if (group === 'openrouter') {
      const config = await bridge.config.get().catch(() => null);
      if (!config?.openrouterApiKeyConfigured) {
        toast('OpenRouter API key required — message was not sent', 'error');
        setView({ kind: 'settings', section: 'account' });
        return false;
      }
    }
    if (group === 'chatgpt' && isRegistered('codex_oauth_ensure_ready')) {
      const answer = (await bridge.codexOauth.ensureReady().catch(() => null)) as { canUseModels?: boolean; guidance?: string } | null;
      if (!answer?.canUseModels) {
        toast(answer?.guidance ?? 'Reconnect ChatGPT subscription in Settings → Models', 'error');
        setView({ kind: 'settings', section: 'models' });
        return false;
      }
    }
    return true;
  };

  // A new approval mode applies to the next conversation; an idle open one is closed so that its
  // next send starts it again under the new mode, a running one keeps going until its turn ends.
  const approvalModeChanged = (approvalPolicy: string, sandboxMode: string) => {
    permissions.current = { approvalPolicy, sandboxMode };
    setApprovalMode(approvalModeOf(approvalPolicy, sandboxMode));
    const open = prefsRef.current.layout.last.selectedConversationId;
    void store.applyApprovalMode(open && started.current.has(open) ? open : null).then(
      (notice) => notice && toast(notice),
      (error: unknown) => toast(errorText(error), 'error'),
    );
  };
  const changeApprovalMode = async (mode: string) => {
    const found = APPROVAL_MODES.find(([id]) => id === mode);
    if (!found) return;
    try {
      await bridge.config.updateDesktopPermissions(found[2], found[3]);
    } catch (error) {
      toast(errorText(error), 'error');
      return;
    }
    updatePreferences((p) => ({ ...p, approvalMode: mode, approvalPolicy: found[2], sandboxMode: found[3] }));
    approvalModeChanged(found[2], found[3]);
  };

  const store = useMemo(
    () =>
      new Conversations({
        reader: {
          tail: (sessionId, limit) => bridge.core.sessionEventsTail(sessionId, limit),
          before: (sessionId, before, limit) => bridge.core.sessionEventsBefore(sessionId, before, limit),
        },
        agent: {
          get send() {
            return agentRef.current.send;
          },
          get steer() {
            return agentRef.current.steer;
          },
          get interrupt() {
            return agentRef.current.interrupt;
          },
          resolveApproval: (...args) => agentRef.current.resolveApproval(...args),
          get compact() {
            return agentRef.current.compact;
          },
          get close() {
            return agentRef.current.close;
          },
        },
        onReauthRequired: () => {
          markNeedsSignIn();
          toast(REAUTH_MESSAGE, 'error');
        },
        report: (d) => diagnostics.report(d),
        queue: () => prefsRef.current.promptQueue,
        setQueue: (promptQueue) => updatePreferences((p) => ({ ...p, promptQueue })),
        enterAction: () => prefsRef.current.submission.activeEnterAction,
        newId,
        ready: (sessionId) => readyRef.current(sessionId),
      }),
    [diagnostics, updatePreferences],
  );
  useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.snapshot(),
  );
  storeRef.current = store;
  useEffect(() => () => store.dispose(), [store]);

  // Start-up: who this instance is, then the settings and lists the views need.
  const listConversations = useCallback(async () => {
    const [codex, vantel] = await Promise.all([
      isRegistered('codex_sessions_list') ? bridge.codex.list() : Promise.resolve([]),
      isRegistered('vantel_sessions_list') ? bridge.vantel.listSessions() : Promise.resolve([]),
    ]);
    const listed = [...entriesOf(codex, 'codex'), ...entriesOf(vantel, 'vantel')];
    // Conversations made here that the agent does not list yet (nothing sent so far) stay.
    setConversations((shown) => [...shown.filter((c) => Object.keys(c.record).length === 0 && !listed.some((l) => l.id === c.id)), ...listed]);
  }, []);
  useEffect(() => {
    let live = true;
    (async () => {
      let found: InstanceDiagnostics | null = null;
      try {
        found = await bridge.desktop.getInstanceDiagnostics();
        if (!live) return;
        setInstance(found);
        document.title = found.displayName;
        document.documentElement.setAttribute('data-instance', found.name ?? 'canonical');
      } catch (error) {
        if (live) setBootError(errorText(error));
      }
      const quiet = (work: Promise<unknown>) => work.catch(() => undefined);
      void quiet(
        bridge.config.getDesktopPermissions().then((p) => {
          permissions.current = { approvalPolicy: p.approvalPolicy, sandboxMode: p.sandboxMode };
          if (live) setApprovalMode(approvalModeOf(p.approvalPolicy, p.sandboxMode));
        }),
      );
      if (isRegistered('codex_oauth_ensure_ready')) {
        void quiet(bridge.codexOauth.ensureReady());
        setTimeout(() => void quiet(bridge.codexOauth.ensureReady()), 750);
      }
      void defaultWorkspace(found).then((w) => live && setWorkspace(w), () => undefined);
      void quiet(bridge.skills.list().then((list) => live && setSkills(list)));
      void quiet(bridge.devure.getStatus().then((s) => live && setDevure(s)));
      if (isRegistered('account_get_summary')) void quiet(bridge.account.getSummary());
      void quiet(Promise.all([bridge.usage.summary('7d'), bridge.usage.summary('all')]));
      void quiet(bridge.plugins.list());
      void quiet(bridge.modelPerformance.summaries());
      try {
        const [, , config] = await Promise.all([listConversations(), bridge.core.diagnostics(), bridge.config.get(), bridge.inventory.counts()]);
        if (live) setBackendUrl(config.backendUrl);
      } catch (error) {
        if (live) setBootError(errorText(error));
      }
    })();
    return () => {
      live = false;
    };
  }, [listConversations]);

  // The local model's status: pushed as "devure:status", and read every 2.5 s.
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let live = true;
    listen<DevureStatus>('devure:status', ({ payload }) => setDevure(payload)).then(
      (u) => (live ? (stop = u) : void u()),
      () => undefined,
    );
    const poll = setInterval(() => void bridge.devure.getStatus().then(setDevure, () => undefined), 2500);
    const perf = setInterval(() => void bridge.modelPerformance.summaries().catch(() => undefined), 10_000);
    return () => {
      live = false;
      clearInterval(poll);
      clearInterval(perf);
      if (stop) void stop();
    };
  }, []);

  // Application events: the agent's drive the conversations, the hosted research agent's the list.
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let live = true;
    const onPayload = (payload: unknown) => {
      const routed = routeRuntimeEvent(payload);
      if (!routed) return;
      const shown = shownBy(routed.event);
      if (shown) setView(shown);
      if (routed.group === 'agent') {
        const threadId = (routed.notification.params.threadId ?? (routed.notification.params.thread as Record<string, unknown> | undefined)?.id) as string | undefined;
        if (typeof threadId === 'string') threadIds.current.set(routed.notification.sessionId, threadId);
        store.notify(routed.notification, routed.event);
        // A finished turn may have named the conversation.
        if (isTurnEnd(routed.notification.method)) void listConversations().catch(() => undefined);
      } else if (routed.group === 'vantel') {
        const kind = routed.event.kind;
        if (kind.startsWith('run.') || ['command.receipt', 'command.resolved', 'session.updated', 'vantel.projection_updated'].includes(kind)) {
          void listConversations().catch(() => undefined);
        }
      }
    };
    Promise.all([listen('runtime:event', (e) => onPayload(e.payload)), listen('codex:event', (e) => onPayload(e.payload))]).then(
      (fns) => {
        const all = async () => void (await Promise.all(fns.map((f) => f())));
        if (live) stop = all;
        else void all();
      },
      () => undefined,
    );
    return () => {
      live = false;
      if (stop) void stop();
    };
  }, [store, listConversations]);

  // Opening a conversation loads its transcript.
  const chatId = view.kind === 'chat' ? view.chatId : null;
  // The conversation last open: new visuals belong to it.
  const lastChatId = useRef<string | null>(chatId);
  if (chatId) lastChatId.current = chatId;
  useEffect(() => {
    if (chatId) void store.open(chatId);
    setLayout({ selectedConversationId: chatId });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatId, store]);

  // A listed conversation runs on the model of its record until another is picked; an idle one
  // whose session was made under another approval mode is closed, so its next send starts anew.
  const reconciled = useRef(new Set<string>());
  useEffect(() => {
    const entry = conversations.find((c) => c.id === chatId && c.kind === 'codex');
    if (!entry || reconciled.current.has(entry.id)) return;
    reconciled.current.add(entry.id);
    started.current.add(entry.id);
    const { providerName, model, approvalPolicy, sandbox } = entry.record;
    if (typeof providerName === 'string' && typeof model === 'string') {
      if (!sentWith.current.has(entry.id)) sentWith.current.set(entry.id, attachmentKey(providerName, model));
      const recorded = targetOfAttachment(providerName, model);
      if (recorded) setTargetId(recorded.id);
    }
    const status = store.statusOf(entry.id);
    const stored = { approvalPolicy: typeof approvalPolicy === 'string' ? approvalPolicy : null, sandbox: typeof sandbox === 'string' ? sandbox : null };
    if (status !== 'running' && status !== 'waiting' && policyDiffers(stored, permissions.current)) void agent.close?.(entry.id)?.catch(() => undefined);
  }, [chatId, conversations, store, agent]);

  // Cmd/Ctrl+J toggles the terminal panel, Cmd/Ctrl+Shift+T opens another terminal.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = terminalShortcut(event);
      if (!action) return;
      event.preventDefault();
      if (action === 'toggle') setLayout({ bottomPanelVisible: !prefsRef.current.layout.last.bottomPanelVisible });
      else {
        setLayout({ bottomPanelVisible: true });
        setNewTerminal((n) => n + 1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Theme: light or dark as chosen, else as the system prefers.
  useEffect(() => {
    const theme = preferences.appearance.theme;
    const dark = theme === 'dark' || (theme === 'system' && window.matchMedia?.('(prefers-color-scheme: dark)').matches);
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
    document.documentElement.style.setProperty('--code-font', preferences.appearance.codeFontFamily);
    document.documentElement.style.setProperty('--code-size', `${preferences.appearance.codeFontSize}px`);
  }, [preferences.appearance]);

  const newConversation = (title: string): string => {
    const id = newId();
    store.begin(id);
    reconciled.current.add(id); // made here, under the current mode
    setConversations((list) => [{ id, title, status: 'idle', kind: 'codex', record: {} }, ...list]);
    setView({ kind: 'chat', chatId: id });
    return id;
  };
  const startConversation = async (prompt: string) => {
    const id = newConversation(prompt.slice(0, 60));
    try {
      await store.send(id, prompt);
    } catch (error) {
      toast(errorText(error), 'error');
    }
  };
  /** Starts the agent session of a conversation the page made and has not sent anything in yet. */
  const ensureStarted = async (sessionId: string) => {
    if (started.current.has(sessionId) || !agent.start) return;
    await agent.start(sessionId);
  };
  // "Choose folder…" on the landing view: the conversation is created at once, then the folder attached.
  const chooseFolderFirst = async () => {
    const id = newConversation('New conversation');
    try {
      await ensureStarted(id);
      await bridge.workspaceScope.chooseAndAttach(id, 'read_write');
      setFolderRound((n) => n + 1);
    } catch (error) {
      toast(errorText(error), 'error');
    }
  };

  const openChat = conversations.find((c) => c.id === chatId);
  const conversation = chatId ? store.get(chatId) : undefined;
  const busy = conversation ? conversation.status === 'running' || conversation.status === 'waiting' : false;
  const canSend = agent.send !== null;

  const title =
    view.kind === 'landing'
      ? 'New conversation'
      : view.kind === 'chat'
        ? (preferences.conversations[view.chatId]?.titleOverride ?? openChat?.title ?? 'Conversation')
        : view.kind === 'connectors'
          ? 'Connectors'
          : view.kind === 'settings'
            ? `Settings · ${SETTINGS_SECTIONS.find(([id]) => id === view.section)?.[1]}`
            : page2Title(view);

  return (
    <div className="workbench" data-view={view.kind}>
      {layout.sidebarVisible && (
        <aside className="sidebar" style={{ width: layout.sidebarWidth }}>
          <div className="brand" data-orvex-drag-region>
            <strong>{instance?.displayName ?? 'Orvex'}</strong>
          </div>
          <button className="primary wide" onClick={() => setView({ kind: 'landing' })} data-testid="new-conversation">
            New conversation
          </button>
          <nav className="conversation-list" aria-label="Conversations">
            {conversations.length === 0 && <p className="muted small">No conversations yet.</p>}
            {conversations
              .filter((c) => !preferences.conversations[c.id]?.archived)
              .map((c) => (
                <button
                  key={c.id}
                  className={c.id === chatId || (isPage2View(view) && 'sessionId' in view && view.sessionId === c.id) ? 'active' : ''}
                  onClick={() => setView(c.kind === 'codex' ? { kind: 'chat', chatId: c.id } : { kind: c.mode ?? 'sync', sessionId: c.id })}
                  title={c.title}
                >
                  <span className={`dot ${store.statusOf(c.id)}`} />
                  {preferences.conversations[c.id]?.titleOverride ?? c.title}
                </button>
              ))}
          </nav>
          <nav className="sidebar-nav" aria-label="Views">
            {PAGE2_NAV.map(([label, target]) => (
              <button key={label} className={view.kind === target.kind ? 'active' : ''} onClick={() => setView(target)} data-testid={`nav-${label}`}>
                {label}
              </button>
            ))}
            <button className={view.kind === 'connectors' ? 'active' : ''} onClick={() => setView({ kind: 'connectors' })} data-testid="nav-connectors">
              Connectors
            </button>
            <button className={view.kind === 'settings' ? 'active' : ''} onClick={() => setView({ kind: 'settings', section: 'general' })} data-testid="nav-settings">
              Settings
            </button>
          </nav>
          <div className="sidebar-footer">
            <button onClick={() => setLayout({ bottomPanelVisible: !layout.bottomPanelVisible })} data-testid="toggle-terminal" title="Terminal (Ctrl+J)">
              Terminal
            </button>
            <button onClick={() => setLayout({ outputPaneVisible: !layout.outputPaneVisible })} data-testid="toggle-side-panel">
              Diagnostics
            </button>
            {devure && <span className="muted small">Local model: {devure.phase}</span>}
          </div>
        </aside>
      )}
      <div className="main-column">
        <header className="titlebar" data-orvex-drag-region>
          <button className="icon" aria-label="Toggle sidebar" onClick={() => setLayout({ sidebarVisible: !layout.sidebarVisible })}>
            ☰
          </button>
          <h1 data-testid="view-title">{title}</h1>
        </header>
        <main className="view">
          <Suspense fallback={<p className="muted">Loading…</p>}>
          {view.kind === 'landing' && (
            <Landing
              knobs={knobs}
              canStart={canSend}
              onStart={(p) => void startConversation(p)}
              onChooseFolder={agent.start ? () => void chooseFolderFirst() : null}
              accountChoiceMade={accountChoiceMade}
              onAccountChoice={() => {
                storage().setItem('orvex.accountChoiceMade', '1');
                setAccountChoiceMade(true);
              }}
              bootError={bootError}
            />
          )}
          {view.kind === 'chat' && (
            <Chat
              key={`${view.chatId}-${folderRound}`}
              store={store}
              conversation={conversation}
              sessionId={view.chatId}
              queued={preferences.promptQueue.filter((q) => q.conversationId === view.chatId)}
              canSend={canSend}
              skills={skills}
              fontSize={preferences.appearance.chatFontSize}
              toolActivity={preferences.toolActivity.mode}
              knobs={knobs}
              approvalMode={approvalMode}
              onApprovalMode={(mode) => void changeApprovalMode(mode)}
              onVoiceSetup={() => setView({ kind: 'settings', section: settingsSection('voice') })}
              ensureStarted={() => ensureStarted(view.chatId)}
            />
          )}
          {view.kind === 'connectors' && <Connectors />}
          {isPage2View(view) && <Page2ViewBody view={view} navigate={setView} sessionId={lastChatId.current} />}
          {view.kind === 'settings' && (
            <Settings
              section={settingsSection(view.section)}
              onSection={(section) => setView({ kind: 'settings', section })}
              preferences={preferences}
              onPreferences={updatePreferences}
              workspace={workspace}
              approvalBusy={busy}
              onApprovalMode={approvalModeChanged}
            />
          )}
          </Suspense>
        </main>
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
              local={target.group === 'local'}
              tab={layout.selectedOutputTab}
              onTab={(tab) => setLayout({ selectedOutputTab: tab })}
            />
          </Suspense>
        </aside>
      )}
    </div>
  );
}
