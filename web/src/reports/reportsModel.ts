// The Reports view's rules: which events reload it, which report is selected, and how an edit,
// an attached trace or a visibility request becomes the request the registry takes.
import type {
  AppEvent,
  JsonValue,
  ReportBlock,
  ReportRecord,
  ReportVisibilityRequestCreate,
  ResolvedTraceProjection,
} from '../generated/commands';

export const TRACE_BLOCK_KIND = 'report.trace-v5.v1';

export function reloadsReports(event: Pick<AppEvent, 'kind'>): boolean {
  return typeof event.kind === 'string' && event.kind.startsWith('report.');
}

/** The selected report when it is still listed, else the first one. */
export function selectedReport(reports: ReportRecord[], selectedId: string | null): ReportRecord | null {
  return reports.find((r) => r.id === selectedId) ?? reports[0] ?? null;
}

function isSection(block: ReportBlock, section: string): boolean {
  return block.blockId === section || block.anchor === section;
}

function payloadWithMarkdown(payload: JsonValue, markdown: string): JsonValue {
  const base = typeof payload === 'object' && payload !== null && !Array.isArray(payload) ? payload : {};
  return { ...base, markdown };
}

/** The blocks with the "findings" and "methods" sections' markdown replaced by the edited texts. */
export function blocksWithEdits(blocks: ReportBlock[], edits: { findings?: string; methods?: string }): ReportBlock[] {
  return blocks.map((block) => {
    for (const section of ['findings', 'methods'] as const) {
      const text = edits[section];
      if (text !== undefined && isSection(block, section)) return { ...block, payload: payloadWithMarkdown(block.payload, text) };
    }
    return block;
  });
}

export function sectionMarkdown(blocks: ReportBlock[], section: 'findings' | 'methods'): string {
  const block = blocks.find((b) => isSection(b, section));
  const payload = block?.payload as Record<string, unknown> | null | undefined;
  return typeof payload?.markdown === 'string' ? payload.markdown : '';
}

/** The blocks with the trace block added, or replaced when the report has one already. */
export function blocksWithTrace(blocks: ReportBlock[], projection: ResolvedTraceProjection): ReportBlock[] {
  const block: ReportBlock = {
    blockId: 'trace',
    kind: TRACE_BLOCK_KIND,
    anchor: 'trace',
    title: 'Trace',
    payload: projection.payload,
    sourceRevision: null,
    sourceDigest: projection.traceDigest,
    accessState: 'available',
    integrityState: 'unverified',
  };
  const at = blocks.findIndex((b) => b.kind === TRACE_BLOCK_KIND);
  if (at < 0) return [...blocks, block];
  return blocks.map((b, i) => (i === at ? { ...block, blockId: b.blockId, anchor: b.anchor } : b));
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
