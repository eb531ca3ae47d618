// A conversation as the page shows it, folded from its journal events and live notifications:
// the messages (the agent's streamed in as deltas), tool activity, approvals that wait for the
// user, and whether a turn is running.
import type { AppEvent } from '../generated/commands';
import type { ToolActivityMode } from './preferences';
import { agentNotification } from './routing';

export type ConversationStatus = 'idle' | 'running' | 'waiting' | 'ready' | 'completed' | 'interrupted' | 'failed';

export type TranscriptItem =
  | { kind: 'user'; id: string; text: string; pending?: boolean; images?: string[]; unsent?: boolean }
  | { kind: 'agent'; id: string; text: string; done: boolean; stopped?: boolean; loading?: boolean }
  | {
      kind: 'activity';
      id: string;
      type: string;
      label: string;
      detail: string;
      output?: string;
      exitCode?: number | null;
      paths?: string[];
      cwd?: string;
      running?: boolean;
      declined?: boolean;
      /** Cut off before it ended: its turn's agent went away, or the approval it waited for expired. */
      interrupted?: boolean;
    }
  | {
      kind: 'approval';
      id: string;
      approvalId: string;
      approvalKind: string;
      summary: string;
      alwaysSupported: boolean;
      state: 'pending' | 'granted' | 'rejected' | 'expired';
      /** For a command the agent asks to run: the command and its folder, from the item it started. */
      forCommand?: boolean;
      command?: string;
      cwd?: string;
    }
  | {
      kind: 'notice';
      id: string;
      text: string;
      tone: 'error' | 'info';
      retry?: boolean;
      /** The last lines the agent wrote on its standard error, shown under the text: why it went. */
      lines?: string[];
      /** For the note of lines of the agent's standard error counted, not kept: how many. */
      notKept?: number;
    };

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
      // The application asks its own approvals (paid compute, a credential, the optimizer
      // plugin) in a conversation that may have no turn running: those leave its status alone.
      return status === 'running' || status === 'waiting' ? 'waiting' : status;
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

/** The page's own reasons for calling a turn unhealthy: it stalled or never began (the watchdogs). */
const WATCHDOG_REASONS = new Set(['turn_first_activity_timeout', 'turn_activity_stalled']);

/**
 * The status after an event with its payload: a session called unhealthy because its agent went
 * away (a quit, a crash) left its turn interrupted, as the application records it; one the
 * watchdogs gave up on failed.
 */
export function statusAfterEvent(status: ConversationStatus, method: string, params: Record<string, unknown>): ConversationStatus {
  if (method === 'session/unhealthy') {
    const reason = typeof params.reason === 'string' ? params.reason : '';
    return WATCHDOG_REASONS.has(reason) ? 'failed' : 'interrupted';
  }
  return statusAfter(status, method);
}

/** True for the events that show the provider is working on the turn (what the watchdogs watch). */
export function isTurnActivity(method: string): boolean {
  return method.startsWith('item/') || method === 'turn/started' || method === 'thread/tokenUsage/updated' || method === 'approval.requested';
}

export function isTurnEnd(method: string): boolean {
  return method === 'turn/completed' || method === 'turn/failed' || method === 'turn/interrupted';
}

/** "2.45 USD, 240 rollouts": the limits a paid-compute cap sets. */
function capText(cap: Obj): string | null {
  const parts: string[] = [];
  const micros = cap.maxCostUsdMicros;
  if (typeof micros === 'number' && micros > 0) parts.push(`${(micros / 1_000_000).toFixed(2)} USD`);
  const rollouts = cap.maxRollouts;
  if (typeof rollouts === 'number' && rollouts > 0) parts.push(`${rollouts} rollouts`);
  return parts.length ? parts.join(', ') : null;
}

/** "run.budget.max_usd 5000.00 USD; max_rollouts 1 rollouts": every budget a configuration declares. */
function budgetsText(budgets: unknown): string | null {
  if (!Array.isArray(budgets)) return null;
  const parts = budgets.map((b) => {
    const budget = obj(b);
    const figure = capText(budget);
    return figure ? `${str(budget.key) ?? '?'} ${figure}` : null;
  });
  return parts.length && parts.every((p) => p !== null) ? parts.join('; ') : null;
}

/**
 * A short line for an approval request: the command it would run; for the application's own
 * requests what is at stake (the recipe and cap of paid compute, the credential and why, the
 * plugin or runtime and the action); else its operation.
 */
export function approvalSummary(params: Obj): string {
  const kind = str(params.kind);
  if (kind === 'paid_compute') {
    const cap = capText(obj(params.requestedCap));
    const what = str(params.recipeId) ?? str(params.operation) ?? 'paid compute';
    const line = cap ? `${what} · cap ${cap}` : what;
    // A cloud run's configuration may declare several budgets: the card shows each of them.
    const declared = budgetsText(obj(params.parameters).budgets);
    return declared ? `${line} · declares ${declared}` : line;
  }
  if (kind === 'credential_access') {
    const provider = str(params.provider);
    const purpose = str(params.purpose);
    if (provider) return purpose ? `${provider} · ${purpose}` : provider;
  }
  if (kind === 'plugin_lifecycle' || kind === 'sidecar_lifecycle') {
    const action = str(params.action);
    const target = str(params.pluginId) ?? str(params.sidecar);
    if (action && target) return `${action} ${target}`;
  }
  const command = params.command;
  if (Array.isArray(command)) return command.map(String).join(' ');
  for (const key of ['command', 'detail', 'operation', 'action', 'purpose', 'reason']) {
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

/** True when the approval request is for running a command (not for changing files). */
function asksForCommand(params: Obj): boolean {
  const method = (str(params.requestMethod) ?? '').toLowerCase();
  if (method) return method.includes('command') && !method.includes('file');
  return (str(params.detail) ?? '').startsWith('Run a shell command');
}

function lastIndex<T>(list: T[], test: (item: T) => boolean): number {
  for (let at = list.length - 1; at >= 0; at--) if (test(list[at])) return at;
  return -1;
}

const ACTIVITY_TYPES: Record<string, string> = {
  commandExecution: 'Command',
  fileChange: 'File change',
  mcpToolCall: 'Tool call',
  webSearch: 'Web search',
  reasoning: 'Reasoning',
};

/** Activity `at` (or every running activity when `at` is null) settled as cut off, and streaming answers as stopped. */
function settleCutOff(items: TranscriptItem[], at: number | null): TranscriptItem[] {
  return items.map((i, index): TranscriptItem => {
    if (i.kind === 'activity' && i.running && (at === null || index === at)) {
      const { running: _running, ...held } = i;
      return { ...held, interrupted: true };
    }
    if (at === null && i.kind === 'agent' && !i.done) return { ...i, done: true, stopped: true };
    return i;
  });
}

/** Adds one event to the transcript items (a new list; the input is left as it is). */
export function foldEvent(items: TranscriptItem[], event: AppEvent): TranscriptItem[] {
  const note = agentNotification(event);
  const method = note?.method ?? event.kind;
  const params = note?.params ?? obj(event.payload);
  const key = `${event.eventId ?? event.sequence ?? items.length}`;
  switch (method) {
    case 'message.created': {
      // {"messageId", "role", "content", "images" when images went with it}: the message id is
      // the page's own when it sent one, so the journaled message replaces the bubble shown at once.
      const text = str(params.content) ?? '';
      const images = Array.isArray(params.images) ? params.images.filter((i): i is string => typeof i === 'string') : [];
      const role = str(params.role) ?? 'user';
      const clientId = str(params.messageId);
      const kept = clientId ? items.filter((i) => !(i.kind === 'user' && i.id === clientId)) : items;
      if (role !== 'user') return [...kept, { kind: 'agent', id: key, text, done: true }];
      return [...kept, { kind: 'user', id: clientId ?? key, text, ...(images.length > 0 ? { images } : {}) }];
    }
    case 'item/agentMessage/delta': {
      const id = str(params.itemId) ?? 'agent';
      const delta = str(params.delta) ?? '';
      // The message that streams is the newest one, or close to it.
      const at = lastIndex(items, (i) => i.kind === 'agent' && i.id === id);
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
      if (!label) return items;
      // A started item shows while it runs (a command waiting for approval among them); its
      // completion replaces it in place.
      if (method === 'item/started' && items.some((i) => i.id === id)) return items;
      const paths = Array.isArray(item.changes) ? item.changes.map((c) => str(obj(c).path)).filter((p): p is string => p !== null) : undefined;
      const command = Array.isArray(item.command) ? item.command.map(String).join(' ') : str(item.command);
      const detail = command ?? str(item.tool) ?? str(item.query) ?? paths?.join(', ') ?? '';
      const activity: TranscriptItem = { kind: 'activity', id, type, label, detail };
      const output = str(item.aggregatedOutput);
      if (output !== null) activity.output = output;
      if (type === 'commandExecution') activity.exitCode = typeof item.exitCode === 'number' ? item.exitCode : null;
      if (paths) activity.paths = paths;
      const cwd = str(item.cwd);
      if (cwd) activity.cwd = cwd;
      if (method === 'item/started') activity.running = true;
      const at = items.findIndex((i) => i.id === id);
      if (at < 0 && method === 'item/started' && type === 'commandExecution' && command) {
        // A command approval that arrived before its item learns which command it is.
        const waiting = lastIndex(items, (i) => i.kind === 'approval' && i.state === 'pending' && i.forCommand === true && i.command === undefined);
        if (waiting >= 0) {
          const next = [...items];
          next[waiting] = { ...(next[waiting] as Extract<TranscriptItem, { kind: 'approval' }>), command, ...(cwd ? { cwd } : {}) };
          return [...next, activity];
        }
      }
      // A command the user rejected stays declined whatever the agent reports for it later.
      if (str(item.status) === 'declined' || (at >= 0 && items[at].kind === 'activity' && (items[at] as { declined?: boolean }).declined)) {
        activity.declined = true;
        delete activity.running;
      }
      if (at < 0) return [...items, activity];
      const next = [...items];
      next[at] = activity;
      return next;
    }
    case 'approval.requested': {
      const approvalId = str(params.approvalId);
      if (!approvalId) return items;
      const card: Extract<TranscriptItem, { kind: 'approval' }> = {
        kind: 'approval',
        id: `approval-${approvalId}`,
        approvalId,
        approvalKind: str(params.kind) ?? 'approval',
        summary: approvalSummary(params),
        alwaysSupported: params.alwaysSupported === true,
        state: 'pending',
      };
      if (asksForCommand(params)) {
        // The agent starts the command's item, then asks: the running command is the one meant.
        card.forCommand = true;
        const scope = str(params.scope);
        if (scope) card.cwd = scope;
        const at = lastIndex(items, (i) => i.kind === 'activity' && i.type === 'commandExecution' && i.running === true);
        if (at >= 0) {
          const started = items[at] as Extract<TranscriptItem, { kind: 'activity' }>;
          if (started.detail) card.command = started.detail;
          if (started.cwd) card.cwd = started.cwd;
        }
      }
      return [...items.filter((i) => !(i.kind === 'approval' && i.approvalId === approvalId)), card];
    }
    case 'approval.granted':
    case 'approval.rejected':
    case 'approval.expired': {
      const approvalId = str(params.approvalId);
      const state = method.slice('approval.'.length) as 'granted' | 'rejected' | 'expired';
      const next = items.map((i) => (i.kind === 'approval' && i.approvalId === approvalId ? { ...i, state } : i));
      if (state === 'granted') return next;
      // The agent asks before it runs the item it has just started: that row is the one declined,
      // or, when the approval expired unanswered (its agent went away), the one cut off.
      const at = lastIndex(next, (i) => i.kind === 'activity' && i.running === true);
      if (at < 0) return next;
      if (state === 'expired') return settleCutOff(next, at);
      const { running: _running, ...held } = next[at] as Extract<TranscriptItem, { kind: 'activity' }>;
      next[at] = { ...held, declined: true };
      return next;
    }
    case 'turn/interrupted': {
      // The turn was stopped: what streamed so far stays, marked as stopped, and nothing runs on.
      let streaming = false;
      const next = items.map((i): TranscriptItem => {
        if (i.kind === 'agent' && !i.done) {
          streaming = true;
          return { ...i, done: true, stopped: true };
        }
        if (i.kind === 'activity' && i.running) {
          const { running: _running, ...held } = i;
          return held;
        }
        return i;
      });
      const since = lastIndex(items, (i) => i.kind === 'user');
      const rejected = items.slice(since + 1).some((i) => i.kind === 'approval' && i.state === 'rejected');
      const text = rejected ? 'The turn was stopped because a request was rejected.' : streaming ? 'The answer was stopped.' : 'The turn was stopped.';
      return [...next, { kind: 'notice', id: key, text, tone: 'info' }];
    }
    case 'session/unhealthy': {
      // Whatever still ran in the turn is cut off with it.
      const text = str(params.message) ?? str(params.reason) ?? 'The conversation is unhealthy';
      const notice: TranscriptItem = { kind: 'notice', id: key, text, tone: 'error' };
      const lines = Array.isArray(params.lastLines) ? params.lastLines.filter((l): l is string => typeof l === 'string') : [];
      if (lines.length > 0) notice.lines = lines;
      return [...settleCutOff(items, null), notice];
    }
    case 'app-server/stderr': {
      // The lines themselves stay in the journal; where some were counted, not kept, the
      // transcript says so in their place, one note for counts with nothing shown between them.
      const dropped = params.dropped;
      if (typeof dropped !== 'number' || dropped <= 0) return items;
      const last = items[items.length - 1];
      const total = dropped + (last?.kind === 'notice' && last.notKept ? last.notKept : 0);
      const notice: TranscriptItem = { kind: 'notice', id: key, text: notKeptText(total), tone: 'info', notKept: total };
      return last?.kind === 'notice' && last.notKept ? [...items.slice(0, -1), { ...notice, id: last.id }] : [...items, notice];
    }
    case 'session/sandbox_unavailable': {
      // The agent cannot run commands in its sandbox; the turn goes on, so the status stays.
      const text = str(params.message) ?? 'The agent cannot run commands in its sandbox';
      return [...items, { kind: 'notice', id: key, text, tone: 'error' }];
    }
    case 'turn/failed': {
      // The agent puts the reason on the turn; other senders on the params.
      const text = str(obj(params.error).message) ?? str(obj(obj(params.turn).error).message) ?? str(params.message) ?? 'The turn failed';
      return [...items, { kind: 'notice', id: key, text, tone: 'error' }];
    }
    case 'error': {
      // While the agent retries the provider it says so ("Reconnecting... 2/5", with the reason
      // in the details): one line that follows the progress. A final error ends the turn, whose
      // failure shows the reason.
      if (params.willRetry !== true) return items;
      const progress = str(obj(params.error).message) ?? 'Reconnecting...';
      const reason = str(obj(params.error).additionalDetails);
      const text = reason ? `${progress} — ${reason}` : progress;
      const since = lastIndex(items, (i) => i.kind === 'user');
      const at = lastIndex(items, (i) => i.kind === 'notice' && i.retry === true);
      const notice: TranscriptItem = { kind: 'notice', id: key, text, tone: 'info', retry: true };
      if (at <= since) return [...items, notice];
      const next = [...items];
      next[at] = { ...notice, id: items[at].id };
      return next;
    }
    default:
      return items;
  }
}

/** The note of `count` lines of the agent's standard error counted, not kept. */
function notKeptText(count: number): string {
  const lines = count === 1 ? '1 line' : `${count.toLocaleString('en-US')} lines`;
  return `The agent wrote ${lines} more on its standard error here, counted but not kept.`;
}

export function foldEvents(events: AppEvent[], start: TranscriptItem[] = []): TranscriptItem[] {
  return events.reduce(foldEvent, start);
}

/**
 * The items of a transcript read in part, while the messages of `loading` (whose beginning is
 * not read yet) load: those show that they load instead of their end.
 */
export function loadingItems(events: AppEvent[], loading: Set<string>): TranscriptItem[] {
  // Their text is not shown: the first piece of each makes its item, the rest are passed over.
  const begun = new Set<string>();
  const items = events.reduce<TranscriptItem[]>((items, event) => {
    if (event.kind === 'item/agentMessage/delta') {
      const id = str(obj(event.payload).itemId) ?? 'agent';
      if (loading.has(id)) {
        if (begun.has(id)) return items;
        begun.add(id);
      }
    }
    return foldEvent(items, event);
  }, []);
  return items.map((i) => (i.kind === 'agent' && loading.has(i.id) ? { ...i, text: '', loading: true } : i));
}

/** The status a loaded transcript leaves its conversation in. */
export function statusOf(events: AppEvent[]): ConversationStatus {
  return events.reduce<ConversationStatus>((status, event) => {
    const note = agentNotification(event);
    return note ? statusAfterEvent(status, note.method, note.params) : status;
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

/** A run of consecutive tool activity shown as one line. */
export interface ActivityGroup {
  kind: 'group';
  id: string;
  items: Array<Extract<TranscriptItem, { kind: 'activity' }>>;
}

/**
 * The transcript as the tool activity setting shows it: every activity ("detailed"), runs of two
 * or more consecutive activities folded into one group ("grouped"), or none ("compact").
 */
export function shownItems(items: TranscriptItem[], mode: ToolActivityMode): Array<TranscriptItem | ActivityGroup> {
  if (mode === 'detailed') return items;
  if (mode === 'compact') return items.filter((i) => i.kind !== 'activity');
  const out: Array<TranscriptItem | ActivityGroup> = [];
  let run: ActivityGroup | null = null;
  for (const item of items) {
    if (item.kind !== 'activity') {
      run = null;
      out.push(item);
    } else if (run) {
      run.items.push(item);
    } else {
      run = { kind: 'group', id: `group-${item.id}`, items: [item] };
      out.push(run);
    }
  }
  return out.map((entry) => (entry.kind === 'group' && entry.items.length === 1 ? entry.items[0] : entry));
}

/** One line naming what a group of activities did ("3 commands, 1 file change"). */
export function groupSummary(group: ActivityGroup): string {
  const counts = new Map<string, number>();
  for (const item of group.items) counts.set(item.label, (counts.get(item.label) ?? 0) + 1);
  return [...counts].map(([label, n]) => `${n} ${label.toLowerCase()}${n === 1 ? '' : 's'}`).join(', ');
}

/** What the conversation produced, for the Outputs tab: changed files and the commands run. */
export function outputsOf(items: TranscriptItem[]): { files: string[]; commands: Array<Extract<TranscriptItem, { kind: 'activity' }>> } {
  const files: string[] = [];
  const commands: Array<Extract<TranscriptItem, { kind: 'activity' }>> = [];
  for (const item of items) {
    if (item.kind !== 'activity') continue;
    if (item.type === 'commandExecution') commands.push(item);
    for (const path of item.paths ?? []) if (!files.includes(path)) files.push(path);
  }
  return { files, commands };
}
