// Trace projections for visuals: a slot of kind "trace_v5" names a trace by digest, and the page
// asks the data store for that trace's rollout-inspector projection, once per digest. An answer
// for another trace, kind or schema is refused rather than shown as if it were the one asked for.
import type { JsonValue, ResolvedTraceProjection } from '../../generated/commands';
import type { Slot } from './bindings';

export const PROJECTION_KIND = 'rollout-inspector';
export const PROJECTION_SCHEMA = 'orvex.trace-projection.rollout-inspector.v1';

export class ProjectionError extends Error {
  constructor(
    message: string,
    readonly code: 'unsupported_trace_projection_schema' | 'visual_binding_unresolved',
  ) {
    super(message);
  }
}

/** The trace digests a visual's "trace_v5" slots name, each once, in slot order. */
export function projectionDigests(slots: Slot[]): string[] {
  const digests: string[] = [];
  for (const slot of slots) {
    if (slot.kind !== 'trace_v5' || typeof slot.source !== 'string' || !slot.source) continue;
    if (typeof slot.schema === 'string' && slot.schema !== PROJECTION_SCHEMA) {
      throw new ProjectionError(`Unsupported trace projection schema: ${slot.schema}`, 'unsupported_trace_projection_schema');
    }
    if (!digests.includes(slot.source)) digests.push(slot.source);
  }
  return digests;
}

/** The payload of an answer for `wanted`, or the refusal of an answer that is not for it. */
export function checkedProjection(answer: ResolvedTraceProjection, wanted: string): JsonValue {
  const bare = (digest: string) => digest.replace(/^sha256:/, '');
  if (bare(answer.traceDigest) !== bare(wanted)) throw new ProjectionError(`Rirur resolver returned digest ${answer.traceDigest} for ${wanted}`, 'visual_binding_unresolved');
  if (answer.projectionKind !== PROJECTION_KIND) throw new ProjectionError(`Unsupported trace projection kind: ${answer.projectionKind}`, 'unsupported_trace_projection_schema');
  if (answer.projectionSchema !== PROJECTION_SCHEMA) throw new ProjectionError(`Unsupported trace projection schema: ${answer.projectionSchema}`, 'unsupported_trace_projection_schema');
  return answer.payload;
}

/** Resolves each digest once; a failed resolution is forgotten, so opening the visual again retries. */
export class ProjectionCache {
  private readonly held = new Map<string, Promise<JsonValue>>();

  constructor(private readonly resolve: (digest: string, kind: string) => Promise<ResolvedTraceProjection>) {}

  get(digest: string): Promise<JsonValue> {
    let found = this.held.get(digest);
    if (!found) {
      found = this.resolve(digest, PROJECTION_KIND).then((answer) => checkedProjection(answer, digest));
      found.catch(() => this.held.delete(digest));
      this.held.set(digest, found);
    }
    return found;
  }
}
