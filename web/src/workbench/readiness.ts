// The checks before a send: an OpenRouter model needs its key, a ChatGPT model a usable
// subscription. A failed check names the message to show and the settings section to open.
import type { TargetGroup } from '../page/targets';
import type { SettingsSection } from '../view/sections';

export interface ReadinessPorts {
  /** Whether the OpenRouter key is configured; a failed read counts as not configured. */
  openrouterKeyConfigured: () => Promise<boolean>;
  /** The subscription's readiness; null when this build has no such check. */
  subscriptionReady: (() => Promise<{ canUseModels?: boolean | null; guidance?: string | null } | null>) | null;
}

export interface NotReady {
  message: string;
  section: SettingsSection;
}

export const OPENROUTER_KEY_REQUIRED = 'OpenRouter API key required — message was not sent';
export const SUBSCRIPTION_NOT_READY = 'Reconnect ChatGPT subscription in Settings → Models';

/** Null when a send on `group` may go ahead, else why not. */
export async function notReadyFor(group: TargetGroup, ports: ReadinessPorts): Promise<NotReady | null> {
  if (group === 'openrouter' && !(await ports.openrouterKeyConfigured().catch(() => false))) {
    return { message: OPENROUTER_KEY_REQUIRED, section: 'account' };
  }
  if (group === 'chatgpt' && ports.subscriptionReady) {
    const answer = await ports.subscriptionReady().catch(() => null);
    if (!answer?.canUseModels) return { message: answer?.guidance ?? SUBSCRIPTION_NOT_READY, section: 'models' };
  }
  return null;
}
