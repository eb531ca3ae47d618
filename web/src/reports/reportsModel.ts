// The Reports view's rules: which events reload it, which report is selected, and how an attached
// trace or a visibility request becomes the request the registry takes (the edit fields' own
// rules are in unsavedEdits.ts).
import { errorText } from '../bridge/errors';
import type {
  AppEvent,
  JsonValue,
  ReportBlock,
  ReportRecord,
  ReportSeal,
  ReportVisibilityRequestCreate,
  ResolvedTraceProjection,
} from '../generated/commands';

export const TRACE_BLOCK_KIND = 'report.trace-v5.v1';
const PROJECTION_KIND = 'rollout-inspector';

export function reloadsReports(event: Pick<AppEvent, 'kind'>): boolean {
  return typeof event.kind === 'string' && event.kind.startsWith('report.');
}

/** The selected report when it is still listed, else the first one. */
export function selectedReport(reports: ReportRecord[], selectedId: string | null): ReportRecord | null {
  return reports.find((r) => r.id === selectedId) ?? reports[0] ?? null;
}

function object(value: JsonValue | undefined): Record<string, JsonValue> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : {};
}

/**
 * The blocks with the trace recorded in the report's trace evidence block, the form the sealed
 * reader draws: {"projectionKind", "traces": [{traceDigest, traceId, label, projection}]}, one
 * entry per digest (a second attach of a digest replaces its entry in place). A report without
 * such a block gets one at the end.
 */
export function blocksWithTrace(
  blocks: ReportBlock[],
  projection: ResolvedTraceProjection,
  trace: { traceId?: string | null; label?: string | null } = {},
): ReportBlock[] {
  const digest = projection.traceDigest;
  const entry = { traceDigest: digest, traceId: trace.traceId ?? null, label: trace.label ?? null, projection: projection.payload };
  const withBlock = blocks.some((b) => b.kind === TRACE_BLOCK_KIND)
    ? blocks
    : [
        ...blocks,
        {
          blockId: 'blk_traces',
          kind: TRACE_BLOCK_KIND,
          anchor: 'traces',
          title: 'Rirur evidence',
          payload: { projectionKind: 'rollout-inspector', traces: [] },
          accessState: 'missing',
          integrityState: 'unknown',
        } as ReportBlock,
      ];
  return withBlock.map((block) => {
    if (block.kind !== TRACE_BLOCK_KIND) return block;
    const payload = object(block.payload);
    const traces = Array.isArray(payload.traces) ? [...payload.traces] : [];
    const at = traces.findIndex((t) => {
      const e = object(t);
      return ('traceDigest' in e ? e.traceDigest : e.trace_digest) === digest;
    });
    if (at >= 0) traces[at] = entry;
    else traces.push(entry);
    return {
      ...block,
      payload: { ...payload, projectionKind: PROJECTION_KIND, traces },
      sourceDigest: digest,
      accessState: 'accessible',
      integrityState: 'verified',
    };
  });
}

/** The report's newest seal: the highest revision, the latest made among equals. */
export function latestSeal(seals: ReportSeal[], reportId: string): ReportSeal | null {
  let best: ReportSeal | null = null;
  for (const seal of seals) {
    if (seal.reportId !== reportId) continue;
    const newer =
      !best ||
      Number(seal.reportRevision) > Number(best.reportRevision) ||
      (Number(seal.reportRevision) === Number(best.reportRevision) && seal.createdAt > best.createdAt);
    if (newer) best = seal;
  }
  return best;
}

/**
 * Null when a visibility request can succeed now, else what must come first: the registry takes
 * only the seal of the report's current revision, and no request for an archived report.
 */
export function visibilityBlocker(report: Pick<ReportRecord, 'archivedAt'>, revision: number, seal: ReportSeal | null): string | null {
  if (report.archivedAt) return 'Restore the report to request visibility.';
  if (!seal) return `Seal revision ${revision} to request visibility.`;
  if (Number(seal.reportRevision) !== revision) {
    return `Only the current revision's seal can be made visible: revision ${revision} is newer than the sealed revision ${String(seal.reportRevision)}. Seal revision ${revision} to request visibility.`;
  }
  return null;
}

/** The visibilities a sealed report can be asked for, the registry's three, private first (the default). */
export const VISIBILITY_TARGETS = [
  { value: 'private', label: 'Private' },
  { value: 'public', label: 'Public' },
  { value: 'unpublished', label: 'Unpublished' },
] as const;

/** The registry's refusal of a write made from a revision or draft that is no longer current. */
export function isRevisionConflict(error: unknown): boolean {
  return errorText(error).startsWith('report revision conflict');
}

export function visibilityRequest(receiptDigest: string, target: string, slug: string): ReportVisibilityRequestCreate {
  return {
    receiptDigest,
    target,
    slug: target === 'public' ? slug : null,
    reason: 'Requested from Forgeway Reports UI',
    requestedBy: 'human',
  };
}

/** The traces recorded in the report's trace evidence blocks: digest and label of each entry. */
export function attachedTraces(blocks: ReportBlock[]): Array<{ traceDigest: string; label: string | null }> {
  const out: Array<{ traceDigest: string; label: string | null }> = [];
  for (const block of blocks) {
    if (block.kind !== TRACE_BLOCK_KIND) continue;
    const traces = object(block.payload).traces;
    for (const t of Array.isArray(traces) ? traces : []) {
      const e = object(t);
      const digest = e.traceDigest ?? e.trace_digest;
      if (typeof digest === 'string') out.push({ traceDigest: digest, label: typeof e.label === 'string' ? e.label : null });
    }
  }
  return out;
}
