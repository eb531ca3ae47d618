// The inspector of a trace is a visual of the rollout inspector template. Opening a trace finds
// that visual when one exists (by the digest it was made for) and makes it otherwise, under an id
// derived from the digest so that two pages opening the same trace meet on one visual.
import type { TraceRecord, VisualCreateRequest, VisualRecord } from '../generated/commands';
import { visualCreateRequest } from '../visuals/requests';

export const INSPECTOR_TEMPLATE = 'trace.rollout_inspector.v1';
export const PROJECTION_SCHEMA = 'orvex.trace-projection.rollout-inspector.v1';

export function traceVisualId(trace: Pick<TraceRecord, 'id' | 'digest'>): string {
  const fromDigest = trace.digest.replace(/^sha256:/, '').replace(/[^A-Za-z0-9._-]/g, '').slice(0, 64);
  if (fromDigest) return `vis_trace_${fromDigest}`;
  return `vis_trace_${trace.id.replace(/[^A-Za-z0-9._-]/g, '_').slice(0, 64)}`;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** The trace digest a visual inspects: its metadata's, else its projection slot's source. */
export function inspectedDigest(visual: Pick<VisualRecord, 'metadata' | 'bindings'>): string | null {
  const digest = record(visual.metadata)?.traceDigest;
  if (typeof digest === 'string') return digest;
  const slots = record(visual.bindings)?.slots;
  if (!Array.isArray(slots)) return null;
  for (const slot of slots) {
    const s = record(slot);
    if (s?.slot === 'projection' && typeof s.source === 'string') return s.source;
  }
  return null;
}

export function traceVisualRequest(trace: TraceRecord): VisualCreateRequest & { id: string } {
  return visualCreateRequest({
    id: traceVisualId(trace),
    templateId: INSPECTOR_TEMPLATE,
    title: trace.title,
    traceId: trace.id,
    bindings: {
      schemaVersion: 'orvex.visual-bindings.v1',
      slots: [{ slot: 'projection', kind: 'trace_v5', source: trace.digest, schema: PROJECTION_SCHEMA }],
    },
    metadata: { traceRecordId: trace.id, traceDigest: trace.digest, projectionSchema: PROJECTION_SCHEMA },
  }) as VisualCreateRequest & { id: string };
}

export interface InspectorServices {
  listInspectors(): Promise<VisualRecord[]>;
  create(request: VisualCreateRequest): Promise<VisualRecord>;
  get(visualId: string): Promise<VisualRecord>;
  show(visualId: string): Promise<unknown>;
}

/** Finds or makes the trace's inspector and shows it; answers the visual's id. */
export async function openTraceInspector(services: InspectorServices, trace: TraceRecord): Promise<string> {
  const existing = (await services.listInspectors()).find((v) => inspectedDigest(v) === trace.digest);
  let visualId = existing?.id;
  if (!visualId) {
    const request = traceVisualRequest(trace);
    try {
      visualId = (await services.create(request)).id;
    } catch (createError) {
      // Someone made it meanwhile; use it only when it inspects this very trace.
      const found = await services.get(request.id).catch(() => null);
      if (!found || inspectedDigest(found) !== trace.digest) throw createError;
      visualId = found.id;
    }
  }
  await services.show(visualId);
  return visualId;
}
