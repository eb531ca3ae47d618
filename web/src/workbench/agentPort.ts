// The coding agent as the workbench's conversations reach it: each call builds the session start
// request of the chosen target and sends it through the agent's commands, leaving out those this
// build does not answer. `AgentSessions` holds what the workbench remembers of each agent session
// between renders; it lives as long as the workbench.
import { bridgeGroups as bridge } from '../bridge/groups';
import type { CodexSessionStartRequest } from '../generated/commands';
import { attachmentKey, modelSwitchPlan } from '../page/composer';
import type { AgentPort } from '../page/conversations';
import type { CompactionLimits, KeyValueStore } from '../page/preferences';
import { isRegistered } from '../page/registered';
import { sessionStartRequest, storedEffort, storedSpeed, type Endpoints, type ModelTarget } from '../page/targets';

export class AgentSessions {
  /** The approval policy and sandbox new sessions start under. */
  permissions = { approvalPolicy: 'untrusted', sandboxMode: 'workspace-write' };
  /** The agent's thread of each conversation, once an event named it. */
  readonly threadIds = new Map<string, string>();
  /** The attachment (provider and model) each conversation last ran on. */
  readonly sentWith = new Map<string, string>();
  /** Conversations whose agent session was started (or listed as existing). */
  readonly started = new Set<string>();
  /** Listed conversations already matched against the current model and approval mode. */
  readonly reconciled = new Set<string>();
}

export interface AgentContext {
  sessions: AgentSessions;
  target: ModelTarget;
  workspace: string | null;
  endpoints: Endpoints;
  limits: () => CompactionLimits;
  storage: KeyValueStore;
  /** Whether the conversation already has a transcript (a model switch may compact it first). */
  hasHistory: (sessionId: string) => boolean;
}

export type WorkbenchAgent = AgentPort & {
  /** Starts a conversation's agent session without a prompt; null when this build cannot. */
  start: ((sessionId: string) => Promise<void>) | null;
};

export function workbenchAgent(context: AgentContext): WorkbenchAgent {
  const { sessions, target, storage } = context;
  const request = (sessionId: string) =>
    sessionStartRequest(target, {
      sessionId,
      workspace: context.workspace ?? '',
      approvalPolicy: sessions.permissions.approvalPolicy,
      sandbox: sessions.permissions.sandboxMode,
      threadId: sessions.threadIds.get(sessionId) ?? null,
      limits: context.limits(),
      endpoints: context.endpoints,
      serviceTier: storedSpeed(storage, target),
    });
  const attached = (sessionId: string, start: CodexSessionStartRequest) => {
    sessions.sentWith.set(sessionId, attachmentKey(String(start.providerName), String(start.model)));
    sessions.started.add(sessionId);
  };
  return {
    send: isRegistered('codex_turn_send')
      ? async (sessionId, prompt, clientMessageId, images) => {
          const start = request(sessionId);
          const next = attachmentKey(String(start.providerName), String(start.model));
          const plan = modelSwitchPlan({ previous: sessions.sentWith.get(sessionId) ?? null, next, target, hasHistory: context.hasHistory(sessionId), pendingImages: images.length });
          if (plan.refused) throw new Error(plan.refused);
          const answer = await bridge.codex.sendTurn(start, prompt, storedEffort(storage, target), plan.compactBeforeModelSwitch, clientMessageId, images);
          attached(sessionId, start);
          return answer;
        }
      : null,
    steer: isRegistered('codex_turn_steer') ? (sessionId, text) => bridge.codex.steerTurn(sessionId, text) : null,
    interrupt: isRegistered('codex_turn_interrupt') ? (sessionId) => bridge.codex.interrupt(sessionId) : null,
    resolveApproval: (sessionId, approvalId, decision) => bridge.codex.resolveApproval(sessionId, approvalId, decision),
    compact: isRegistered('codex_thread_compact') ? (sessionId) => bridge.codex.compact(request(sessionId)) : null,
    close: isRegistered('codex_session_close') ? (sessionId) => bridge.codex.close(sessionId) : null,
    start: isRegistered('codex_session_start')
      ? async (sessionId: string) => {
          const start = request(sessionId);
          await bridge.codex.start(start);
          attached(sessionId, start);
        }
      : null,
  };
}
