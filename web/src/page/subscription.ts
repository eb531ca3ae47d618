// The ChatGPT subscription's sign-in as the Models settings drive it: after "begin" the status is
// read every 750 ms until the sign-in is ready or its refresh failed, or the user cancels. A turn
// refused for a lapsed sign-in marks the subscription as needing sign-in until a status says
// otherwise.
import type { BeginResult, Status } from '../generated/commands';
import type { Timers } from './watchdogs';

export const SIGN_IN_POLL_MS = 750;

export interface SubscriptionPort {
  begin(): Promise<BeginResult>;
  status(): Promise<Status>;
  completeManual(redirectUrl: string): Promise<Status>;
  cancel(): Promise<unknown>;
  disconnect(): Promise<unknown>;
}

export interface SubscriptionView {
  status: Status | null;
  /** The open attempt: its browser URL and whether the redirect must be pasted. */
  attempt: BeginResult | null;
  needsSignIn: boolean;
  error: unknown;
}

const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const FINAL = new Set(['ready', 'refresh_failed']);

// Shared by the conversation (which learns of a lapsed sign-in) and the Models settings.
let flaggedNeedsSignIn = false;
const flagListeners = new Set<() => void>();

export function markNeedsSignIn(): void {
  flaggedNeedsSignIn = true;
  for (const l of flagListeners) l();
}

export class SubscriptionSignIn {
  private view: SubscriptionView = { status: null, attempt: null, needsSignIn: flaggedNeedsSignIn, error: null };
  private timer: unknown = null;
  private listeners = new Set<(view: SubscriptionView) => void>();
  private onFlag = () => this.update({ needsSignIn: true });

  constructor(
    private port: SubscriptionPort,
    private timers: Timers = realTimers,
  ) {
    flagListeners.add(this.onFlag);
  }

  subscribe(listener: (view: SubscriptionView) => void): () => void {
    this.listeners.add(listener);
    listener(this.view);
    return () => this.listeners.delete(listener);
  }

  current(): SubscriptionView {
    return this.view;
  }

  private update(change: Partial<SubscriptionView>): void {
    this.view = { ...this.view, ...change };
    for (const l of this.listeners) l(this.view);
  }

  private shown(status: Status): void {
    if (status.canUseModels) flaggedNeedsSignIn = false;
    this.update({ status, needsSignIn: flaggedNeedsSignIn, error: null });
  }

  /** Reads the status once (when the card is shown). */
  async refresh(): Promise<void> {
    try {
      this.shown(await this.port.status());
    } catch (error) {
      this.update({ error });
    }
  }

  async begin(): Promise<void> {
    this.stopPolling();
    try {
      const attempt = await this.port.begin();
      this.update({ attempt, error: null });
      this.poll();
    } catch (error) {
      this.update({ error });
    }
  }

  async completeManual(redirectUrl: string): Promise<void> {
    try {
      this.shown(await this.port.completeManual(redirectUrl));
      if (FINAL.has(this.view.status?.state ?? '')) this.finish();
    } catch (error) {
      this.update({ error });
    }
  }

  async cancel(): Promise<void> {
    this.finish();
    await this.port.cancel().catch(() => undefined);
    await this.refresh();
  }

  async disconnect(): Promise<void> {
    try {
      await this.port.disconnect();
    } catch (error) {
      this.update({ error });
    }
    await this.refresh();
  }

  private poll(): void {
    this.timer = this.timers.set(async () => {
      this.timer = null;
      let status: Status;
      try {
        status = await this.port.status();
      } catch (error) {
        this.update({ error });
        if (this.view.attempt) this.poll();
        return;
      }
      this.shown(status);
      if (FINAL.has(status.state)) this.finish();
      else if (this.view.attempt) this.poll();
    }, SIGN_IN_POLL_MS);
  }

  private stopPolling(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private finish(): void {
    this.stopPolling();
    this.update({ attempt: null });
  }

  dispose(): void {
    this.stopPolling();
    flagListeners.delete(this.onFlag);
    this.listeners.clear();
  }
}
