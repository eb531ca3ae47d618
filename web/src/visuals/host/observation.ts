// What the page saw of a rendered visual, for templates that ask for it: after every change of
// the drawn output the page reports the rendered state, at most once per animation frame, so the
// application can tell whether the visual really shows what its template requires.
import type { RenderedVisualObservation } from '../../generated/commands';

export const OBSERVATION_SCHEMA = 'orvex.rendered-visual-observation.v1';

export interface ObservedState {
  transportState: string | null;
  rolloutCount: number;
  renderedFrameCount: number;
  semanticEventCount: number;
  terminal: boolean;
  error: string | null;
}

export function observation(
  visualId: string,
  renderedRevision: number,
  bindingsDigest: string,
  state: ObservedState,
  now: Date,
): RenderedVisualObservation {
  return {
    schemaVersion: OBSERVATION_SCHEMA,
    visualId,
    renderedRevision,
    bindingsDigest,
    transportState: state.transportState ?? 'unknown',
    rolloutCount: state.rolloutCount,
    renderedFrameCount: state.renderedFrameCount,
    semanticEventCount: state.semanticEventCount,
    terminal: state.terminal,
    error: state.error,
    observedAt: now.toISOString().replace('Z', '+00:00'),
  };
}

/**
 * Coalesces state changes into at most one report per frame: the newest state of the frame is
 * sent, and a state equal to the one last sent is not sent again.
 */
export class ObservationReporter {
  private pending: ObservedState | null = null;
  private scheduled = false;
  private lastSent = '';
  private stopped = false;

  constructor(
    private readonly send: (state: ObservedState) => void,
    private readonly nextFrame: (run: () => void) => void = (run) => void requestAnimationFrame(run),
  ) {}

  update(state: ObservedState): void {
    if (this.stopped) return;
    this.pending = state;
    if (this.scheduled) return;
    this.scheduled = true;
    this.nextFrame(() => {
      this.scheduled = false;
      const state = this.pending;
      this.pending = null;
      if (!state || this.stopped) return;
      const key = JSON.stringify(state);
      if (key === this.lastSent) return;
      this.lastSent = key;
      this.send(state);
    });
  }

  stop(): void {
    this.stopped = true;
  }
}

/** The bindings digest of the shown revision, from the visual's revision list. */
export function shownBindingsDigest(revisions: Array<{ revision: unknown; bindingsDigest?: string | null }>, shown: number): string | null {
  const found = revisions.find((r) => Number(r.revision) === shown);
  return typeof found?.bindingsDigest === 'string' ? found.bindingsDigest : null;
}
