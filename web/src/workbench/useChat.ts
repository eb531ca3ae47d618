// The conversation controls the workbench keeps across views: the chosen model with its knobs,
// the approval mode, and what opening a listed conversation does.
import { useEffect, useMemo, useState, type RefObject } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { DesktopPermissionSettings } from '../generated/commands';
import { approvalModeOf, APPROVAL_MODES, attachmentKey, policyDiffers } from '../page/composer';
import type { Conversations } from '../page/conversations';
import { isRegistered } from '../page/registered';
import { providerEndpoints, saveEffort, saveSpeed, storedEffort, storedSpeed, targetOf, targetOfAttachment, DEFAULT_TARGET, type ModelTarget } from '../page/targets';
import type { ModelPickerProps } from '../view/ModelPicker';
import { workbenchAgent, type AgentSessions, type WorkbenchAgent } from './agentPort';
import type { ConversationEntry } from './conversationList';
import { read } from './keptConversations';
import { notReadyFor } from './readiness';
import type { PreferencesState } from './usePreferences';
import type { StartupState } from './useStartup';
import type { View } from './viewState';

const storage = () => window.localStorage;

/** The chosen model and its knobs, on the landing view and in a conversation's bar. */
export function useModelKnobs() {
  const [targetId, setTargetId] = useState(DEFAULT_TARGET);
  const [round, setRound] = useState(0);
  const target = targetOf(targetId);
  const knobs = useMemo<ModelPickerProps>(
    () => ({
      target,
      onTarget: setTargetId,
      effort: storedEffort(storage(), target),
      onEffort: (value) => {
        saveEffort(storage(), target, value);
        setRound((r) => r + 1);
      },
      speed: storedSpeed(storage(), target),
      onSpeed: (value) => {
        saveSpeed(storage(), target, value);
        setRound((r) => r + 1);
      },
    }),
    // A saved knob value is read again after each change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [target, round],
  );
  return { target, setTargetId, knobs };
}

/**
 * The approval mode. A new mode applies to the next conversation; an idle open one is closed so
 * that its next send starts it again under the new mode, a running one keeps going until its turn ends.
 */
export function useApprovalMode(sessions: AgentSessions, store: Conversations, prefs: PreferencesState, toast: (text: string, tone?: 'error' | 'info') => void) {
  const [approvalMode, setApprovalMode] = useState('ask');
  const fromPermissions = (p: Pick<DesktopPermissionSettings, 'approvalPolicy' | 'sandboxMode'>) => {
    sessions.permissions = { approvalPolicy: p.approvalPolicy, sandboxMode: p.sandboxMode };
    setApprovalMode(approvalModeOf(p.approvalPolicy, p.sandboxMode));
  };
  const changed = (approvalPolicy: string, sandboxMode: string) => {
    fromPermissions({ approvalPolicy, sandboxMode });
    const open = prefs.current().layout.last.selectedConversationId;
    void store.applyApprovalMode(open && sessions.started.has(open) ? open : null).then(
      (notice) => notice && toast(notice),
      (error: unknown) => toast(errorText(error), 'error'),
    );
  };
  const change = async (mode: string) => {
    const found = APPROVAL_MODES.find(([id]) => id === mode);
    if (!found) return;
    try {
      await bridge.config.updateDesktopPermissions(found[2], found[3]);
    } catch (error) {
      toast(errorText(error), 'error');
      return;
    }
    prefs.update((p) => ({ ...p, approvalMode: mode, approvalPolicy: found[2], sandboxMode: found[3] }));
    changed(found[2], found[3]);
  };
  return { approvalMode, fromPermissions, changed, change };
}

/**
 * Opening a conversation loads its transcript, remembers it in the layout and marks it read. A listed
 * conversation runs on the model of its record until another is picked; an idle one whose session
 * was made under another approval mode is closed, so its next send starts anew.
 */
export function useOpenConversation(options: {
  chatId: string | null;
  conversations: ConversationEntry[];
  store: Conversations;
  sessions: AgentSessions;
  agent: WorkbenchAgent;
  prefs: PreferencesState;
  setTargetId: (id: string) => void;
}): void {
  const { chatId, conversations, store, sessions, agent, prefs, setTargetId } = options;
  useEffect(() => {
    if (chatId) void store.open(chatId);
    prefs.update((p) => {
      const layout = { ...p.layout, last: { ...p.layout.last, selectedConversationId: chatId } };
      return { ...(chatId ? read(p, chatId) : p), layout };
    });
  }, [chatId, store, prefs.update]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const entry = conversations.find((c) => c.id === chatId && c.kind === 'codex');
    if (!entry || sessions.reconciled.has(entry.id)) return;
    sessions.reconciled.add(entry.id);
    sessions.started.add(entry.id);
    const { providerName, model, approvalPolicy, sandbox } = entry.record;
    if (typeof providerName === 'string' && typeof model === 'string') {
      if (!sessions.sentWith.has(entry.id)) sessions.sentWith.set(entry.id, attachmentKey(providerName, model));
      const recorded = targetOfAttachment(providerName, model);
      if (recorded) setTargetId(recorded.id);
    }
    const status = store.statusOf(entry.id);
    const stored = { approvalPolicy: typeof approvalPolicy === 'string' ? approvalPolicy : null, sandbox: typeof sandbox === 'string' ? sandbox : null };
    if (status !== 'running' && status !== 'waiting' && policyDiffers(stored, sessions.permissions)) void agent.close?.(entry.id)?.catch(() => undefined);
  }, [chatId, conversations, store, agent, sessions, setTargetId]);
}

/**
 * The agent port for the chosen model, workspace and endpoints, kept in `agentRef` for the
 * conversation store; `readyRef` gets the readiness check of the chosen model, whose failure
 * shows its message and opens the settings section that mends it.
 */
export function useWorkbenchAgent(options: {
  sessions: AgentSessions;
  target: ModelTarget;
  startup: StartupState;
  prefs: PreferencesState;
  store: Conversations;
  agentRef: RefObject<WorkbenchAgent>;
  readyRef: RefObject<(sessionId: string) => Promise<boolean>>;
  toast: (text: string, tone?: 'error' | 'info') => void;
  show: (view: View) => void;
}): WorkbenchAgent {
  const { sessions, target, startup, prefs, store } = options;
  const agent = useMemo(
    () =>
      workbenchAgent({
        sessions,
        target,
        workspace: startup.workspace,
        endpoints: providerEndpoints(startup.backendUrl, startup.devure?.baseUrl),
        limits: () => prefs.current().agentContext.autoCompactTokenLimits,
        storage: storage(),
        hasHistory: (sessionId) => (store.get(sessionId)?.page.events.length ?? 0) > 0,
      }),
    [target, startup.workspace, startup.devure?.baseUrl, startup.backendUrl], // eslint-disable-line react-hooks/exhaustive-deps
  );
  options.agentRef.current = agent;
  options.readyRef.current = async () => {
    const notReady = await notReadyFor(target.group, {
      openrouterKeyConfigured: () => bridge.config.get().then((c) => c.openrouterApiKeyConfigured),
      subscriptionReady: isRegistered('codex_oauth_ensure_ready') ? () => bridge.codexOauth.ensureReady() : null,
    });
    if (!notReady) return true;
    options.toast(notReady.message, 'error');
    options.show({ kind: 'settings', section: notReady.section });
    return false;
  };
  return agent;
}
