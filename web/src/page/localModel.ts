// Whether the local model can run on this computer, and if not, why and what the user can do, in
// words: the landing says it before a start, and a refused start says it instead of the
// application's message. The status command is refused only when the local inference runtime
// (the Devure daemon) is not part of this installation; the model list tells whether a model is
// downloaded, as Settings › Models shows it.
import type { DevureModelHit, DevureStatus } from '../generated/commands';

export interface LocalModelState {
  /** Why the status could not be read (the runtime is missing), else null. */
  statusError: string | null;
  status: DevureStatus | null;
  /** The model folders found; null until they were listed. */
  models: DevureModelHit[] | null;
}

export interface LocalBlocker {
  /** What is missing. */
  reason: string;
  /** What the user can do. */
  remedy: string;
}

export const RUNTIME_MISSING = 'the local inference runtime (the Devure daemon) is not installed with Orvex on this computer';
export const RUNTIME_REMEDY =
  'Choose another model to start the conversation, or install the Devure daemon and start Orvex with ORVEX_FORGEWAY_ROOT naming the folder that holds services/devure-daemon.';

/** Null when nothing known stops the local model `title`; else what does and what to do. */
export function localModelBlocker(state: LocalModelState, title: string): LocalBlocker | null {
  const notDownloaded = state.models !== null && !state.models.some((m) => m.runtimeReady);
  if (state.statusError !== null) {
    return { reason: notDownloaded ? `${RUNTIME_MISSING}, and ${title} is not downloaded` : RUNTIME_MISSING, remedy: RUNTIME_REMEDY };
  }
  const phase = state.status?.phase;
  const detail = state.status?.detail?.trim();
  if (phase === 'unavailable') {
    return { reason: detail ? `the local inference server does not start by itself (${detail})` : 'the local inference server does not start by itself', remedy: 'Choose another model, or start Orvex without ORVEX_DEVURE_AUTO_START=0.' };
  }
  if (notDownloaded || phase === 'not_installed') {
    return { reason: `${title} is not downloaded`, remedy: 'Download it in Settings › Models, or choose another model.' };
  }
  if (phase === 'error') {
    return { reason: detail ? `the local inference server failed: ${detail}` : 'the local inference server failed', remedy: 'Choose another model, or see Settings › Models.' };
  }
  return null;
}

/** The blocker as one sentence: "Devure XS 2.1 cannot run on this computer: …. …". */
export function blockerText(title: string, blocker: LocalBlocker): string {
  return `${title} cannot run on this computer: ${blocker.reason}. ${blocker.remedy}`;
}
