// The workbench's conversations as React state: the listed sessions, the store of loaded
// transcripts and the application events that drive both.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from 'react';

import { listen } from '../bridge/events';
import type { AppEvent } from '../generated/commands';
import { bridgeGroups as bridge } from '../bridge/groups';
import { isTurnEnd } from '../page/conversation';
import { Conversations, REAUTH_MESSAGE, type AgentPort } from '../page/conversations';
import type { PageDiagnostic } from '../page/pageDiagnostics';
import type { Preferences } from '../page/preferences';
import { isRegistered } from '../page/registered';
import { routeRuntimeEvent } from '../page/routing';
import { markNeedsSignIn } from '../page/subscription';
import type { AgentSessions } from './agentPort';
import { entriesOf, withListed, type ConversationEntry } from './conversationList';
import { shownBy, type View } from './viewState';

export const newId = () => (crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`);

/**
 * The listed conversations; `relist` reads both lists again, `add` shows one made here. `kept`
 * are the conversations made here that no list holds yet (a refused first prompt), listed first.
 */
export function useConversationList(kept: ConversationEntry[] = []) {
  const [conversations, setConversations] = useState<ConversationEntry[]>(kept);
  const relist = useCallback(async () => {
    const [codex, vantel] = await Promise.all([
      isRegistered('codex_sessions_list') ? bridge.codex.list() : Promise.resolve([]),
      isRegistered('vantel_sessions_list') ? bridge.vantel.listSessions() : Promise.resolve([]),
    ]);
    const listed = [...entriesOf(codex, 'codex'), ...entriesOf(vantel, 'vantel')];
    setConversations((shown) => withListed(shown, listed));
  }, []);
  const add = useCallback((entry: ConversationEntry) => setConversations((list) => [entry, ...list]), []);
  return { conversations, relist, add };
}

export interface StoreOptions {
  /** The newest agent port (it changes with the chosen model and workspace). */
  agent: RefObject<AgentPort>;
  /** The newest readiness check before a send. */
  ready: RefObject<(sessionId: string) => Promise<boolean>>;
  /** How a refused send is told for the chosen model (null: its message), and a conversation's title. */
  refusals: RefObject<{ describe: (sessionId: string, error: unknown) => string | null; titleOf: (sessionId: string) => string }>;
  preferences: () => Preferences;
  updatePreferences: (change: (p: Preferences) => Preferences) => void;
  report: (diagnostic: PageDiagnostic) => void;
  toast: (text: string, tone?: 'error' | 'info') => void;
}

/** The loaded transcripts, made once; a change in the store renders the workbench again. */
export function useConversationStore(options: StoreOptions): Conversations {
  const store = useMemo(() => {
    const { agent } = options;
    return new Conversations({
      reader: {
        tail: (sessionId, limit) => bridge.core.sessionEventsTail(sessionId, limit),
        before: (sessionId, before, limit) => bridge.core.sessionEventsBefore(sessionId, before, limit),
      },
      agent: {
        get send() {
          return agent.current.send;
        },
        get steer() {
          return agent.current.steer;
        },
        get interrupt() {
          return agent.current.interrupt;
        },
        resolveApproval: (...args) => agent.current.resolveApproval(...args),
        get compact() {
          return agent.current.compact;
        },
        get close() {
          return agent.current.close;
        },
      },
      onReauthRequired: () => {
        markNeedsSignIn();
        options.toast(REAUTH_MESSAGE, 'error');
      },
      report: (d) => options.report(d),
      queue: () => options.preferences().promptQueue,
      setQueue: (promptQueue) => options.updatePreferences((p) => ({ ...p, promptQueue })),
      enterAction: () => options.preferences().submission.activeEnterAction,
      newId,
      ready: (sessionId) => options.ready.current(sessionId),
      describeRefusal: (sessionId, error) => options.refusals.current.describe(sessionId, error),
      unsent: () => options.preferences().unsentPrompts,
      onUnsent: (sessionId, prompt) =>
        options.updatePreferences((p) => {
          const others = p.unsentPrompts.filter((u) => u.conversationId !== sessionId);
          if (!prompt && others.length === p.unsentPrompts.length) return p;
          return { ...p, unsentPrompts: prompt ? [...others, { ...prompt, title: options.refusals.current.titleOf(sessionId) }] : others };
        }),
    });
    // The store lives as long as the workbench; everything it reaches goes through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.snapshot(),
  );
  useEffect(() => () => store.dispose(), [store]);
  return store;
}

/**
 * Application events: the agent's drive the conversations, the hosted research agent's the list.
 * `onTurnEnd` hears of every finished turn (the newest callback is used).
 */
export function useAppEvents(
  store: Conversations,
  sessions: AgentSessions,
  relist: () => Promise<void>,
  show: (view: View) => void,
  onTurnEnd: (sessionId: string, method: string) => void,
): void {
  const turnEnded = useRef(onTurnEnd);
  turnEnded.current = onTurnEnd;
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let live = true;
    const onPayload = (payload: unknown) => {
      const routed = routeRuntimeEvent(payload);
      if (!routed) return;
      const shown = shownBy(routed.event);
      if (shown) show(shown);
      if (routed.group === 'agent') {
        const params = routed.notification.params;
        const threadId = params.threadId ?? (params.thread as Record<string, unknown> | undefined)?.id;
        if (typeof threadId === 'string') sessions.threadIds.set(routed.notification.sessionId, threadId);
        store.notify(routed.notification, routed.event);
        // A finished turn may have named the conversation.
        if (isTurnEnd(routed.notification.method)) {
          void relist().catch(() => undefined);
          turnEnded.current(routed.notification.sessionId, routed.notification.method);
        }
      } else if (routed.group === 'vantel') {
        const kind = routed.event.kind;
        if (kind.startsWith('run.') || ['command.receipt', 'command.resolved', 'session.updated', 'vantel.projection_updated'].includes(kind)) {
          void relist().catch(() => undefined);
        }
      }
    };
    // The application also asks for a visual by "visual:show" alone (the bare event), as when an
    // optimizer run's visual is opened for it.
    const onShow = (payload: unknown) => {
      const shown = typeof payload === 'object' && payload !== null ? shownBy(payload as AppEvent) : null;
      if (shown) show(shown);
    };
    Promise.all([
      listen('runtime:event', (e) => onPayload(e.payload)),
      listen('codex:event', (e) => onPayload(e.payload)),
      listen('visual:show', (e) => onShow(e.payload)),
    ]).then(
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
  }, [store, sessions, relist, show]);
}
