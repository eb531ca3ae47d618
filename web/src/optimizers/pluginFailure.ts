// The optimizer plugin's last failed action and why, kept for the life of the page: its approval
// is answered in the conversation, so the Optimizers view may have been left meanwhile, and the
// plugin's status alone ("Stopped") does not say what went wrong. A later action that succeeds
// forgets it.
import type { PluginFailure } from './optimizersModel';

export class LastPluginFailure {
  private failure: PluginFailure | null = null;
  private listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get = (): PluginFailure | null => this.failure;

  set(failure: PluginFailure | null): void {
    if (failure === this.failure) return;
    this.failure = failure;
    for (const listener of this.listeners) listener();
  }
}

/** The page's one record of the plugin's last failed action. */
export const lastPluginFailure = new LastPluginFailure();
