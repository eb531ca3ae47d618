// What the composer decides before a prompt leaves: which images go with it, whether the chosen
// model may take over the conversation (and whether its context is compacted first), and what a
// new approval mode does to the open conversation.
import type { ModelTarget } from './targets';

/** Images kept in the composer at once. */
export const MAX_IMAGES = 4;

export interface ComposerImage {
  path: string;
  name: string;
  previewUrl: string;
}

/** The kept images with newly chosen ones after them: each path once, at most four. */
export function addImages(kept: ComposerImage[], chosen: ComposerImage[]): ComposerImage[] {
  const out = [...kept];
  for (const image of chosen) {
    if (out.length >= MAX_IMAGES) break;
    if (!out.some((i) => i.path === image.path)) out.push(image);
  }
  return out;
}

/** Provider and model of an attachment: what a conversation is bound to on the agent side. */
export function attachmentKey(providerName: string, model: string): string {
  return `${providerName}/${model}`;
}

/** Why `target` cannot take a message with `images` images, or null when it can. */
export function imageRefusal(target: ModelTarget, images: number): string | null {
  return images > 0 && !target.images ? `${target.label} cannot read images: remove the attached images or choose another model.` : null;
}

export interface SwitchPlan {
  /** Why the switch is refused, or null when the send may go ahead. */
  refused: string | null;
  compactBeforeModelSwitch: boolean;
}

/**
 * The send-time model switch rule. A conversation keeps its history when it moves to another
 * model; when it has history, the context is compacted on the old model first, so it fits the
 * new one. A model without image input cannot take a conversation that has images waiting.
 */
export function modelSwitchPlan(options: {
  /** The attachment the conversation last ran on, when known. */
  previous: string | null;
  /** The attachment the send asks for. */
  next: string;
  target: ModelTarget;
  hasHistory: boolean;
  pendingImages: number;
}): SwitchPlan {
  const refused = imageRefusal(options.target, options.pendingImages);
  if (refused) return { refused, compactBeforeModelSwitch: false };
  const switching = options.previous !== null && options.previous !== options.next;
  return { refused: null, compactBeforeModelSwitch: switching && options.hasHistory };
}

export const APPROVAL_MODE_DEFERRED = 'Approval mode will apply after the current turn finishes.';

/**
 * What a changed approval mode does to the open conversation: nothing when none is open (the
 * mode applies to the next one), wait while it runs, else close its session so that its next
 * send starts it again under the new mode.
 */
export function approvalModeStep(open: { status: string } | null): 'none' | 'defer' | 'close' {
  if (!open) return 'none';
  return open.status === 'running' || open.status === 'waiting' ? 'defer' : 'close';
}

/** True when an attachment's stored policy or sandbox differs from the current approval mode. */
export function policyDiffers(stored: { approvalPolicy?: string | null; sandbox?: string | null }, current: { approvalPolicy: string; sandboxMode: string }): boolean {
  return (stored.approvalPolicy ?? 'untrusted') !== current.approvalPolicy || (stored.sandbox ?? 'workspace-write') !== current.sandboxMode;
}

/**
 * The approval modes, each a pair of approval policy and sandbox mode, with the label settings
 * show and the short one that fits the conversation bar.
 */
export const APPROVAL_MODES: Array<[id: string, label: string, policy: string, sandbox: string, short: string]> = [
  ['ask', 'Ask before running commands', 'untrusted', 'workspace-write', 'Ask first'],
  ['accept-edits', 'Accept edits, ask when the agent requests it', 'on-request', 'workspace-write', 'Accept edits'],
  ['allow-all', 'Allow everything', 'never', 'danger-full-access', 'Allow all'],
];

/** The approval mode a policy and sandbox stand for; any other pair reads as "ask". */
export function approvalModeOf(policy: string, sandbox: string): string {
  return APPROVAL_MODES.find(([, , p, s]) => p === policy && s === sandbox)?.[0] ?? 'ask';
}
