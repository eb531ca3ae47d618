// A conversation as the page shows it, folded from its journal events and live notifications:
// the messages (the agent's streamed in as deltas), tool activity, approvals that wait for the
// user, and whether a turn is running.
import type { AppEvent } from '../generated/commands';
import { agentNotification } from './routing';

export type ConversationStatus = 'idle' | 'running' | 'waiting' | 'ready' | 'completed' | 'interrupted' | 'failed';

export type TranscriptItem =
  | { kind: 'user'; id: string; text: string; pending?: boolean }
  | { kind: 'agent'; id: string; text: string; done: boolean }
  | { kind: 'activity'; id: string; label: string; detail: string }
  | { kind: 'approval'; id: string; approvalId: string; approvalKind: string; summary: string; alwaysSupported: boolean; state: 'pending' | 'granted' | 'rejected' | 'expired' }
  | { kind: 'notice'; id: string; text: string; tone: 'error' | 'info' };

type Obj = Record<string, unknown>;

function obj(value: unknown): Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Obj) : {};
}

function str(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

/** The conversation's status after an event of `method` (unchanged for other methods). */
export function statusAfter(status: ConversationStatus, method: string): ConversationStatus {
  switch (method) {
    case 'turn/started':
      return 'running';
    case 'turn/completed':
      return 'ready';
    case 'turn/failed':
      return 'failed';
    case 'turn/interrupted':
      return 'interrupted';
    case 'approval.requested':
      return 'waiting';
    case 'approval.granted':
    case 'approval.rejected':
    case 'approval.expired':
      return status === 'waiting' ? 'running' : status;
    case 'session/unhealthy':
      return 'failed';
    default:
      return status;
  }
}

/** True for the events that show the provider is working on the turn (what the watchdogs watch). */
export function isTurnActivity(method: string): boolean {
  return method.startsWith('item/') || method === 'turn/started' || method === 'thread/tokenUsage/updated' || method === 'approval.requested';
}

export function isTurnEnd(method: string): boolean {
  return method === 'turn/completed' || method === 'turn/failed' || method === 'turn/interrupted';
}

/** A short line for an approval request: the command it would run, else its operation. */
export function approvalSummary(params: Obj): string {
  const command = params.command;
  if (Array.isArray(command)) return command.map(String).join(' ');
  for (const key of ['command', 'operation', 'action', 'purpose', 'reason']) {
    const text = str(params[key]);
    if (text) return text;
  }
  return str(params.kind) ?? 'approval';
}

function itemText(item: Obj): string {
  const text = str(item.text);
  if (text !== null) return text;
  if (Array.isArray(item.content)) {
    return item.content.map((part) => str(obj(part).text) ?? '').join('');
  }
  return '';
}

const ACTIVITY_TYPES: Record<string, string> = {
  commandExecution: 'Command',
  fileChange: 'File change',
  mcpToolCall: 'Tool call',
  webSearch: 'Web search',
  reasoning: 'Reasoning',
};

/** Adds one event to the transcript items (a new list; the input is left as it is). */
export function foldEvent(items: TranscriptItem[], event: AppEvent): TranscriptItem[] {
  const note = agentNotification(event);
  const method = note?.method ?? event.kind;
  const params = note?.params ?? obj(event.payload);
  const key = `${event.eventId ?? event.sequence ?? items.length}`;
  switch (method) {
    case 'message.created': {
      const text = str(params.text) ?? str(params.prompt) ?? '';
      const role = str(params.role) ?? 'user';
      const clientId = str(params.clientMessageId);
      const kept = clientId ? items.filter((i) => !(i.kind === 'user' && i.id === clientId)) : items;
      if (role !== 'user') return [...kept, { kind: 'agent', id: key, text, done: true }];
      return [...kept, { kind: 'user', id: clientId ?? key, text }];
    }
    case 'item/agentMessage/delta': {
      const id = str(params.itemId) ?? 'agent';
      const delta = str(params.delta) ?? '';
      const at = items.findIndex((i) => i.kind === 'agent' && i.id === id);
      if (at < 0) return [...items, { kind: 'agent', id, text: delta, done: false }];
      const held = items[at] as Extract<TranscriptItem, { kind: 'agent' }>;
      const next = [...items];
      next[at] = { ...held, text: held.text + delta };
      return next;
    }
    case 'item/started':
    case 'item/completed': {
      const item = obj(params.item);
      const type = str(item.type) ?? '';
      const id = str(item.id) ?? key;
      if (type === 'agentMessage') {
        if (method === 'item/started') return items;
        const text = itemText(item);
        const at = items.findIndex((i) => i.kind === 'agent' && i.id === id);
        const done: TranscriptItem = { kind: 'agent', id, text, done: true };
        if (at < 0) return [...items, done];
        const next = [...items];
        next[at] = done;
        return next;
      }
      const label = ACTIVITY_TYPES[type];
      if (!label || method === 'item/started') return items;
      const detail = str(item.command) ?? str(item.tool) ?? str(item.query) ?? '';
      return [...items.filter((i) => i.id !== id), { kind: 'activity', id, label, detail }];
    }
    case 'approval.requested': {
      const approvalId = str(params.approvalId);
      if (!approvalId) return items;
      return [
        ...items.filter((i) => !(i.kind === 'approval' && i.approvalId === approvalId)),
        {
          kind: 'approval',
          id: `approval-${approvalId}`,
          approvalId,
          approvalKind: str(params.kind) ?? 'approval',
          summary: approvalSummary(params),
          alwaysSupported: params.alwaysSupported === true,
          state: 'pending',
        },
      ];
    }
    case 'approval.granted':
    case 'approval.rejected':
    case 'approval.expired': {
      const approvalId = str(params.approvalId);
      const state = method.slice('approval.'.length) as 'granted' | 'rejected' | 'expired';
      return items.map((i) => (i.kind === 'approval' && i.approvalId === approvalId ? { ...i, state } : i));
    }
    case 'session/unhealthy': {
      const text = str(params.message) ?? str(params.reason) ?? 'The conversation is unhealthy';
      return [...items, { kind: 'notice', id: key, text, tone: 'error' }];
    }
    case 'turn/failed': {
      const error = obj(params.error);
      const text = str(error.message) ?? str(params.message) ?? 'The turn failed';
      return [...items, { kind: 'notice', id: key, text, tone: 'error' }];
    }
    default:
      return items;
  }
}

export function foldEvents(events: AppEvent[], start: TranscriptItem[] = []): TranscriptItem[] {
  return events.reduce(foldEvent, start);
}

/** The status a loaded transcript leaves its conversation in. */
export function statusOf(events: AppEvent[]): ConversationStatus {
  return events.reduce<ConversationStatus>((status, event) => {
    const note = agentNotification(event);
    return note ? statusAfter(status, note.method) : status;
  }, 'idle');
}

/** The pending approvals of a transcript, oldest first. */
export function pendingApprovals(items: TranscriptItem[]) {
  return items.filter((i): i is Extract<TranscriptItem, { kind: 'approval' }> => i.kind === 'approval' && i.state === 'pending');
}

/** The decision `codex_approval_resolve` takes for a control. */
export function approvalDecision(control: { kind: 'approve' | 'reject'; decision?: 'always' }): 'once' | 'always' | 'reject' {
  if (control.kind === 'reject') return 'reject';
  return control.decision === 'always' ? 'always' : 'once';
}
