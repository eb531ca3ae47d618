import { describe, expect, it } from 'vitest';
import type { JsonValue, ReportBlock, ReportRecord, ReportSeal } from '../generated/commands';
import { attachedTraces, blocksWithTrace, latestSeal, reloadsReports, selectedReport, visibilityBlocker, visibilityRequest } from './reportsModel';

function block(blockId: string, kind: string, payload: JsonValue): ReportBlock {
  return { blockId, kind, anchor: blockId, payload, accessState: 'available', integrityState: 'verified' };
}

describe('reports view', () => {
  it('reloads on report events only', () => {
    expect(['report.created', 'report.sealed', 'report.', 'visual.created', 'reports', ''].map((kind) => reloadsReports({ kind }))).toEqual([
      true, true, true, false, false, false,
    ]);
  });

  it('keeps the selection while listed and falls back to the first report', () => {
    const reports = [{ id: 'a' }, { id: 'b' }] as ReportRecord[];
    expect(selectedReport(reports, 'b')?.id).toBe('b');
    expect(selectedReport(reports, 'gone')?.id).toBe('a');
    expect(selectedReport([], null)).toBeNull();
  });

  it('records attached traces in one evidence block, one entry per digest', () => {
    const projection = (digest: string, items: number) => ({
      traceDigest: digest, projectionKind: 'rollout-inspector', projectionSchema: 's', payloadDigest: '', relativePath: '', payload: { items },
    });
    const once = blocksWithTrace([block('findings', 'report.prose.v1', null)], projection('sha256:1', 1), { traceId: 't1', label: 'First' });
    expect(once[1]).toEqual({
      blockId: 'blk_traces', kind: 'report.trace-v5.v1', anchor: 'traces', title: 'Rirur evidence',
      payload: { projectionKind: 'rollout-inspector', traces: [{ traceDigest: 'sha256:1', traceId: 't1', label: 'First', projection: { items: 1 } }] },
      sourceDigest: 'sha256:1', accessState: 'accessible', integrityState: 'verified',
    });
    const twice = blocksWithTrace(once, projection('sha256:2', 2));
    const again = blocksWithTrace(twice, projection('sha256:1', 3));
    expect(again).toHaveLength(2);
    const traces = (again[1].payload as { traces: Array<{ traceDigest: string; projection: unknown }> }).traces;
    expect(traces.map((t) => [t.traceDigest, t.projection])).toEqual([['sha256:1', { items: 3 }], ['sha256:2', { items: 2 }]]);
    expect(again[1].sourceDigest).toBe('sha256:1');
    expect(attachedTraces(again)).toEqual([{ traceDigest: 'sha256:1', label: null }, { traceDigest: 'sha256:2', label: null }]);
    // An existing block keeps its place, id and other payload members.
    const kept = blocksWithTrace([{ ...block('evidence', 'report.trace-v5.v1', { collectionId: 'c', traces: 'bad' }), accessState: 'missing' }, block('findings', 'report.prose.v1', null)], projection('sha256:9', 0));
    expect(kept[0]).toMatchObject({ blockId: 'evidence', payload: { collectionId: 'c', projectionKind: 'rollout-inspector', traces: [{ traceDigest: 'sha256:9' }] } });
  });

  it('finds the newest seal of a report in any listing order', () => {
    const seal = (reportId: string, reportRevision: number, createdAt: string) => ({ reportId, reportRevision, createdAt, receiptDigest: `${reportId}${reportRevision}${createdAt}` }) as unknown as ReportSeal;
    const seals = [seal('a', 3, '2026-01-03'), seal('b', 9, '2026-01-09'), seal('a', 1, '2026-01-01'), seal('a', 3, '2026-01-04')];
    expect(latestSeal(seals, 'a')?.receiptDigest).toBe('a32026-01-04');
    expect(latestSeal([...seals].reverse(), 'a')?.receiptDigest).toBe('a32026-01-04');
    expect(latestSeal(seals, 'c')).toBeNull();
  });

  it('sends a slug only for a public visibility request', () => {
    expect(visibilityRequest('r', 'public', 'my-report')).toMatchObject({ target: 'public', slug: 'my-report', requestedBy: 'human' });
    expect(visibilityRequest('r', 'unlisted', 'my-report').slug).toBeNull();
  });

  it('offers a visibility request only for the seal of the current revision of a report not archived', () => {
    const seal = { reportRevision: 2 } as unknown as ReportSeal;
    expect(visibilityBlocker({ archivedAt: null }, 2, seal)).toBeNull();
    expect(visibilityBlocker({ archivedAt: null }, 3, seal)).toMatch(/Seal revision 3/);
    expect(visibilityBlocker({ archivedAt: null }, 1, null)).toMatch(/Seal revision 1/);
    expect(visibilityBlocker({ archivedAt: 't' }, 2, seal)).toMatch(/Restore/);
  });
});
