// The page's conversations with the coding agent: the loaded transcripts (a few at a time), live
// notifications folded into them, the turn watchdogs, prompts queued while a turn runs, and the
// controls (send, steer, stop, approve, reject). The agent's commands are reached through an
// `AgentPort`, which leaves out whatever this build does not answer. A send the application
// refuses started nothing: the conversation keeps the status it had, the refusal is told in
// words (its code goes to the diagnostics), and the prompt is kept for a retry, also across a
// restart, since no session or journal may hold it.
import type { AppEvent } from '../generated/commands';
import { errorText, isAppError } from '../bridge/errors';
import { approvalDecision, foldEvent, foldEvents, isTurnActivity, loadingItems, isTurnEnd, statusAfterEvent, statusOf, type ConversationStatus, type TranscriptItem } from './conversation';
import type { PageDiagnostic } from './pageDiagnostics';
import { APPROVAL_MODE_DEFERRED, approvalModeStep } from './composer';
import { drainsQueue, enqueue, enterOutcome, firstQueued, withoutQueued } from './promptQueue';
import type { QueuedPrompt, UnsentPrompt } from './preferences';
import type { AgentNotification } from './routing';
import { appendLive, loadOlder, loadTail, sessionSequenceOf, TranscriptCache, withOlder, type TranscriptPage, type TranscriptReader } from './transcript';
import { TurnWatchdogs, type Timers, type WatchdogFiring } from './watchdogs';

export interface AgentPort {
  /**
   * Sends a prompt with the paths of its images, starting the conversation's agent when needed;
   * null when this build cannot.
   */
  send: ((sessionId: string, prompt: string, clientMessageId: string, images: string[]) => Promise<unknown>) | null;
  steer: ((sessionId: string, text: string) => Promise<unknown>) | null;
  interrupt: ((sessionId: string) => Promise<unknown>) | null;
  resolveApproval: (sessionId: string, approvalId: string, decision: string) => Promise<unknown>;
  /** Compacts the conversation's context; null when this build cannot. */
  compact: ((sessionId: string) => Promise<unknown>) | null;
  /** Closes the conversation's agent session; null when this build cannot. */
  close?: ((sessionId: string) => Promise<unknown>) | null;
}

export const COMPACTION_NEEDS_CONVERSATION = 'Context compaction requires an active Codex conversation';
export const COMPACTION_QUEUED = 'Compaction queued for after the current response';
export const REAUTH_REQUIRED = 'codex_oauth_reauth_required';
export const REAUTH_MESSAGE = 'Reconnect ChatGPT subscription in Settings → Models';

export interface Conversation {
  sessionId: string;
  page: TranscriptPage;
  items: TranscriptItem[];
  status: ConversationStatus;
  loadError: string | null;
  /** The transcript is being read (a conversation opened). */
  loading?: boolean;
  /** The text of a send the application refused, offered for a retry. */
  retryText: string | null;
  /** The images of that send. */
  retryImages?: string[];
}

export interface ConversationsOptions {
  reader: TranscriptReader;
  agent: AgentPort;
  report: (diagnostic: PageDiagnostic) => void;
  queue: () => QueuedPrompt[];
  setQueue: (queue: QueuedPrompt[]) => void;
  enterAction: () => 'steer' | 'enqueue';
  newId: () => string;
  /** The readiness checks before a send (keys, sign-in); false stops the send, which shows its own message. */
  ready?: (sessionId: string) => Promise<boolean>;
  /** A turn failed because the ChatGPT subscription needs signing in again. */
  onReauthRequired?: () => void;
  /** The words that tell a refused send, when the caller knows better than its message; null for the message. */
  describeRefusal?: (sessionId: string, error: unknown) => string | null;
  /** The prompts refused before anything started, kept by the caller (across restarts). */
  unsent?: () => UnsentPrompt[];
  /** A prompt was refused (`prompt`) or a send of the conversation went through (null). */
  onUnsent?: (sessionId: string, prompt: Omit<UnsentPrompt, 'title'> | null) => void;
  timers?: Timers;
  /** Runs `run` once the next frame is due (how live events are told to the listeners: once a frame). */
  frame?: (run: () => void) => void;
}

/** The next frame, or a frame's time later where none is drawn (a hidden window). */
function nextFrame(run: () => void): void {
  const visible = typeof document === 'undefined' || document.visibilityState !== 'hidden';
  if (visible && typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 16);
}

export class Conversations {
  private cache: TranscriptCache<Conversation>;
  private listeners = new Set<() => void>();
  readonly watchdogs: TurnWatchdogs;
  private version = 0;
  /** The version the listeners last heard of, and whether they are to hear at the next frame. */
  private told = 0;
  private tellAsked = false;
  /** Conversations whose compaction waits for the running response to end. */
  private compactions = new Set<string>();
  /** Conversations whose session closes when the running turn ends (a new approval mode). */
  private closings = new Set<string>();
  /** The load of older events under way, per conversation: asking again joins it. */
  private loadingOlder = new Map<string, Promise<void>>();

  constructor(private options: ConversationsOptions) {
    this.cache = new TranscriptCache((id) => {
      const status = this.cache.get(id)?.status;
      return status === 'running' || status === 'waiting';
    });
    this.watchdogs = new TurnWatchdogs((f) => void this.onWatchdog(f), (id) => this.statusOf(id) === 'running' || this.statusOf(id) === 'waiting', options.timers);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Changes with every update, for React's external store. */
  snapshot(): number {
    return this.version;
  }

  get(sessionId: string): Conversation | undefined {
    return this.cache.get(sessionId);
  }

  statusOf(sessionId: string): ConversationStatus {
    return this.cache.get(sessionId)?.status ?? 'idle';
  }

  loadedIds(): string[] {
    return this.cache.ids();
  }

  /**
   * Tells the listeners of a change: at once, or with `inFrame` at the next frame together with
   * every other change meanwhile. Live events may come far faster than frames are drawn (a fast
   * model streams hundreds of pieces a second); the store takes each at once, and the page draws
   * what they made once a frame.
   */
  private changed(inFrame = false): void {
    this.version += 1;
    if (inFrame) {
      if (this.tellAsked) return;
      this.tellAsked = true;
      (this.options.frame ?? nextFrame)(() => {
        this.tellAsked = false;
        if (this.told !== this.version) this.tell();
      });
      return;
    }
    this.tell();
  }

  private tell(): void {
    this.told = this.version;
    for (const listener of this.listeners) listener();
  }

  /**
   * Applies a change; a turn that stops running sends the next queued prompt unless `drain` is
   * false. `inFrame`: the listeners hear of it at the next frame.
   */
  private set(sessionId: string, change: (c: Conversation) => Conversation, drain = true, inFrame = false): void {
    const before = this.cache.get(sessionId);
    if (!before) return;
    const after = change(before);
    if (after === before) return;
    this.cache.update(sessionId, () => after);
    this.changed(inFrame);
    if (drain && drainsQueue(before.status, after.status)) void this.sendQueued(sessionId);
  }

  private blank(sessionId: string): Conversation {
    return { sessionId, page: { events: [], hasOlder: false }, items: [], status: 'idle', loadError: null, retryText: null };
  }

  /** Opens a conversation: its transcript's newest page, unless it is loaded already. */
  async open(sessionId: string): Promise<void> {
    if (this.cache.has(sessionId)) {
      this.cache.touch(sessionId);
      this.changed();
      return;
    }
    this.cache.put(sessionId, { ...this.blank(sessionId), loading: true });
    this.changed();
    try {
      // A long answer cut off at its end may take many pages to read back to its start: what is
      // read meanwhile is shown, the answer as loading.
      const page = await loadTail(this.options.reader, sessionId, (events, loading) =>
        this.set(sessionId, (c) => (c.items.some((i) => i.kind === 'user' && i.pending) ? c : { ...c, items: loadingItems(events, loading) })),
      );
      this.set(sessionId, (c) => {
        // Live events that arrived while the page loaded stay.
        const merged = c.page.events.reduce(appendLive, page);
        const items = foldEvents(merged.events, c.items.filter((i) => i.kind === 'user' && i.pending));
        return { ...c, page: merged, ...this.withUnsent(sessionId, items), status: statusOf(merged.events), loading: false };
      });
    } catch (error) {
      this.set(sessionId, (c) => ({ ...c, loading: false, loadError: `This conversation could not be restored: ${errorText(error)}` }));
    }
  }

  /** The items with the conversation's kept unsent prompt (unless the journal holds it), offered for a retry. */
  private withUnsent(sessionId: string, items: TranscriptItem[]): Partial<Conversation> & { items: TranscriptItem[] } {
    const kept = (this.options.unsent?.() ?? []).find((u) => u.conversationId === sessionId);
    if (!kept || items.some((i) => i.kind === 'user' && i.id === kept.id)) return { items };
    const images = kept.images?.length ? { images: kept.images } : {};
    return {
      items: [...items, { kind: 'user', id: kept.id, text: kept.text, unsent: true, ...images }, ...(kept.reason ? [{ kind: 'notice' as const, id: `unsent-${kept.id}`, text: kept.reason, tone: 'error' as const }] : [])],
      retryText: kept.text,
      retryImages: kept.images ?? [],
    };
  }

  /** Creates the record of a conversation the page starts itself. */
  begin(sessionId: string): void {
    if (!this.cache.has(sessionId)) this.cache.put(sessionId, this.blank(sessionId));
    this.changed();
  }

  /** Loads the events before the earliest loaded one; a load under way is joined, not repeated. */
  loadOlder(sessionId: string): Promise<void> {
    const running = this.loadingOlder.get(sessionId);
    if (running) return running;
    const c = this.cache.get(sessionId);
    if (!c || !c.page.hasOlder) return Promise.resolve();
    const load = (async () => {
      try {
        // A stopped answer above may take many pages to read back: its prompt shows meanwhile,
        // the answer as loading, in front of the items shown (live events that arrived too). Only
        // the events read are folded for it; all are, once, when the read is over.
        const earliest = sessionSequenceOf(c.page.events[0]) ?? 0;
        let inFrontOf = 0;
        const read = await loadOlder(this.options.reader, sessionId, c.page, (events, loading) =>
          this.set(sessionId, (now) => {
            if (now.items.some((i) => i.kind === 'user' && i.pending)) return now;
            let below = 0;
            while (below < events.length && (sessionSequenceOf(events[below]) ?? 0) < earliest) below += 1;
            const older = loadingItems(events.slice(0, below), loading);
            const items = [...older, ...now.items.slice(inFrontOf)];
            inFrontOf = older.length;
            return { ...now, items };
          }),
        );
        // Live events that arrived while the older ones loaded stay.
        this.set(sessionId, (now) => {
          const page = withOlder(now.page, read);
          return { ...now, page, loadError: null, ...this.withUnsent(sessionId, foldEvents(page.events, now.items.filter((i) => i.kind === 'user' && i.pending))) };
        });
      } catch (error) {
        this.set(sessionId, (now) => ({ ...now, loadError: `This conversation could not be restored: ${errorText(error)}` }));
      } finally {
        this.loadingOlder.delete(sessionId);
      }
    })();
    this.loadingOlder.set(sessionId, load);
    return load;
  }

  /** A live agent notification (from "runtime:event"). */
  notify(notification: AgentNotification, event: AppEvent): void {
    const { sessionId, method } = notification;
    if (isTurnEnd(method)) {
      this.watchdogs.settled(sessionId);
      if (this.compactions.delete(sessionId)) void this.options.agent.compact?.(sessionId)?.catch(() => undefined);
      if (this.closings.delete(sessionId)) void this.options.agent.close?.(sessionId)?.catch(() => undefined);
      if (method === 'turn/failed' && notification.params.code === REAUTH_REQUIRED) this.options.onReauthRequired?.();
    }
    else if (isTurnActivity(method) && (this.statusOf(sessionId) === 'running' || this.statusOf(sessionId) === 'waiting')) this.watchdogs.activity(sessionId);
    if (!this.cache.has(sessionId)) return;
    this.set(
      sessionId,
      (c) => {
        const page = appendLive(c.page, event);
        if (page === c.page) return c;
        return { ...c, page, items: foldEvent(c.items, event), status: statusAfterEvent(c.status, method, notification.params) };
      },
      true,
      true,
    );
  }

  /**
   * What Enter does with `text` and its images in the conversation: sent, queued or steered. A
   * steer carries text only, so a prompt with images waits in the queue for the next turn.
   */
  async submit(sessionId: string, text: string, images: string[] = []): Promise<void> {
    let outcome = enterOutcome(this.statusOf(sessionId), this.options.enterAction());
    if (outcome === 'steer' && images.length > 0) outcome = 'enqueue';
    if (outcome === 'enqueue') {
      this.options.setQueue(enqueue(this.options.queue(), sessionId, text, this.options.newId(), images));
      this.changed();
    } else if (outcome === 'steer') {
      await this.steer(sessionId, text);
    } else {
      await this.send(sessionId, text, images);
    }
  }

  async send(sessionId: string, text: string, images: string[] = []): Promise<boolean> {
    const send = this.options.agent.send;
    if (!send) throw new Error('The coding agent is not available in this build');
    if (this.options.ready && !(await this.options.ready(sessionId))) return false;
    this.begin(sessionId);
    const id = this.options.newId();
    const withImages = images.length > 0 ? { images } : {};
    const before = this.statusOf(sessionId);
    // A retried prompt leaves its unsent bubble and the refusal that told it.
    const retried = (i: TranscriptItem) => !(i.kind === 'user' && i.unsent) && !(i.kind === 'notice' && (i.id.startsWith('unsent-') || i.id.startsWith('refused-')));
    this.set(sessionId, (c) => ({ ...c, items: [...c.items.filter(retried), { kind: 'user', id, text, pending: true, ...withImages }], status: 'running', retryText: null, retryImages: undefined }));
    this.watchdogs.sent(sessionId);
    try {
      await send(sessionId, text, id, images);
      this.options.onUnsent?.(sessionId, null);
      return true;
    } catch (error) {
      this.watchdogs.settled(sessionId);
      const code = isAppError(error) ? error.code : 'send_failed';
      if (code === REAUTH_REQUIRED) this.options.onReauthRequired?.();
      const shown = code === REAUTH_REQUIRED ? REAUTH_MESSAGE : (this.options.describeRefusal?.(sessionId, error) ?? errorText(error));
      this.options.report({
        severity: 'error',
        component: 'renderer',
        event: 'turn.send_refused',
        code,
        message: errorText(error),
        sessionId,
        details: isAppError(error) && error.detail ? { detail: error.detail } : null,
      });
      this.options.onUnsent?.(sessionId, { id, conversationId: sessionId, text, ...withImages, reason: shown });
      this.set(sessionId, (c) => ({
        ...c,
        // Nothing started: the conversation is as it was before the send.
        status: before === 'running' || before === 'waiting' ? 'ready' : before,
        retryText: text,
        retryImages: images,
        items: [...c.items.map((i) => (i.kind === 'user' && i.id === id ? { ...i, pending: false, unsent: true } : i)), { kind: 'notice', id: `refused-${id}`, text: shown, tone: 'error' }],
      }), false); // a refused send would be refused again: the queue waits for the user
      return false;
    }
  }

  async steer(sessionId: string, text: string): Promise<void> {
    const steer = this.options.agent.steer;
    if (!steer) throw new Error('Steering is not available in this build');
    await steer(sessionId, text);
  }

  /** Steers the running turn with a queued prompt and takes it off the queue. */
  async promote(prompt: QueuedPrompt): Promise<void> {
    await this.steer(prompt.conversationId, prompt.text);
    this.options.setQueue(withoutQueued(this.options.queue(), prompt.id));
    this.changed();
  }

  async cancel(sessionId: string): Promise<void> {
    const interrupt = this.options.agent.interrupt;
    if (!interrupt) throw new Error('Stopping a turn is not available in this build');
    await interrupt(sessionId);
  }

  async resolve(sessionId: string, control: { kind: 'approve' | 'reject'; approvalId?: string; decision?: 'always' }): Promise<void> {
    if (!control.approvalId) throw new Error('Approval id is missing');
    await this.options.agent.resolveApproval(sessionId, control.approvalId, approvalDecision({ kind: control.kind, decision: control.decision }));
  }

  /**
   * "Compact context": refused without a conversation, queued while a response runs (sent when
   * the turn ends, whichever way), else run at once. Returns the notice to show, if any.
   */
  async compact(sessionId: string | null): Promise<string | null> {
    const compact = this.options.agent.compact;
    if (!sessionId || !this.cache.has(sessionId) || !compact) throw new Error(COMPACTION_NEEDS_CONVERSATION);
    const status = this.statusOf(sessionId);
    if (status === 'running' || status === 'waiting') {
      this.compactions.add(sessionId);
      return COMPACTION_QUEUED;
    }
    await compact(sessionId);
    return null;
  }

  /**
   * A new approval mode reached the open conversation: a running one keeps its session until the
   * turn ends, an idle one is closed now so that its next send starts it under the new mode.
   * Returns the notice to show, if any.
   */
  async applyApprovalMode(openId: string | null): Promise<string | null> {
    const step = approvalModeStep(openId ? { status: this.statusOf(openId) } : null);
    if (step === 'none' || !openId) return null;
    if (step === 'defer') {
      this.closings.add(openId);
      return APPROVAL_MODE_DEFERRED;
    }
    await this.options.agent.close?.(openId);
    return null;
  }

  private async sendQueued(sessionId: string): Promise<void> {
    const next = firstQueued(this.options.queue(), sessionId);
    if (!next || !this.options.agent.send) return;
    if (await this.send(sessionId, next.text, next.images ?? [])) {
      this.options.setQueue(withoutQueued(this.options.queue(), next.id));
      this.changed();
    }
  }

  private async onWatchdog(firing: WatchdogFiring): Promise<void> {
    this.set(firing.sessionId, (c) => ({
      ...c,
      status: 'failed',
      items: [...c.items, { kind: 'notice', id: `watchdog-${Date.now()}`, text: firing.message, tone: 'error' }],
    }));
    this.options.report({
      severity: 'error',
      component: 'renderer',
      event: firing.event,
      code: firing.code,
      message: firing.message,
      sessionId: firing.sessionId,
      details: { reason: firing.reason },
    });
    await this.options.agent.interrupt?.(firing.sessionId)?.catch(() => undefined);
  }

  dispose(): void {
    this.watchdogs.dispose();
  }
}
