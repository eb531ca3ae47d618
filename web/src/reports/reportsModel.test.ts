import { describe, expect, it } from 'vitest';
import type { JsonValue, ReportBlock, ReportRecord } from '../generated/commands';
import { blocksWithEdits, blocksWithTrace, reloadsReports, selectedReport, visibilityRequest } from './reportsModel';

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

  it('replaces only the findings and methods markdown, keeping other payload members', () => {
    const blocks = [block('findings', 'markdown', { markdown: 'old', style: 'x' }), block('methods', 'markdown', null), block('notes', 'markdown', { markdown: 'keep' })];
    const edited = blocksWithEdits(blocks, { findings: 'new findings', methods: 'new methods' });
    expect(edited.map((b) => b.payload)).toEqual([{ markdown: 'new findings', style: 'x' }, { markdown: 'new methods' }, { markdown: 'keep' }]);
    expect(blocksWithEdits(blocks, { methods: 'm' })[0]).toBe(blocks[0]);
  });

  it('adds a trace block once and replaces it on a second attach', () => {
    const projection = (digest: string) => ({ traceDigest: digest, projectionKind: 'rollout-inspector', projectionSchema: 's', payloadDigest: '', relativePath: '', payload: { d: digest } });
    const once = blocksWithTrace([block('findings', 'markdown', null)], projection('sha256:1'));
    const twice = blocksWithTrace(once, projection('sha256:2'));
    expect(twice).toHaveLength(2);
    expect(twice[1]).toMatchObject({ kind: 'report.trace-v5.v1', sourceDigest: 'sha256:2', payload: { d: 'sha256:2' } });
  });

  it('sends a slug only for a public visibility request', () => {
    expect(visibilityRequest('r', 'public', 'my-report')).toMatchObject({ target: 'public', slug: 'my-report', requestedBy: 'human' });
    expect(visibilityRequest('r', 'unlisted', 'my-report').slug).toBeNull();
  });
});
