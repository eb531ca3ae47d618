import { describe, expect, it, vi } from 'vitest';
import type { TraceRecord, VisualCreateRequest, VisualRecord } from '../generated/commands';
import { inspectedDigest, openTraceInspector, traceVisualId, traceVisualRequest } from './traceVisual';

function trace(id: string, digest: string): TraceRecord {
  return {
    id, digest, title: `Trace ${id}`, source: 'bundle', containerId: null, sessionId: null, runId: null, reward: null,
    metrics: null, path: null, metadata: null, createdAt: '',
  };
}

function visual(id: string, fields: Partial<VisualRecord>): VisualRecord {
  return {
    schemaVersion: 'v1', id, currentRevision: 1, title: id, templateId: 'trace.rollout_inspector.v1', status: 'ready',
    rendererKind: 'template', bindings: null, metadata: null, createdAt: '', updatedAt: '', ...fields,
  } as VisualRecord;
}

describe('trace inspector visual', () => {
  it.each([
    ['sha256:ab12', 'tr_1', 'vis_trace_ab12'],
    ['sha256:a/b c+d.e_f-9', 'tr_1', 'vis_trace_abcd.e_f-9'],
    [`sha256:${'f'.repeat(80)}`, 'tr_1', `vis_trace_${'f'.repeat(64)}`],
    ['sha256:', 'tr/1 x', 'vis_trace_tr_1_x'],
    ['sha256:///', `${'t'.repeat(70)}`, `vis_trace_${'t'.repeat(64)}`],
  ])('derives the id from digest %s (trace %s)', (digest, id, expected) => {
    expect(traceVisualId({ id, digest })).toBe(expected);
  });

  it('recognises its trace by the metadata digest or by the projection slot', () => {
    expect(inspectedDigest(visual('v', { metadata: { traceDigest: 'sha256:1' } }))).toBe('sha256:1');
    expect(inspectedDigest(traceVisualRequest(trace('t', 'sha256:2')) as never)).toBe('sha256:2');
    expect(inspectedDigest(visual('v', { bindings: { slots: [{ slot: 'projection', source: 'sha256:3' }] } }))).toBe('sha256:3');
    expect(inspectedDigest(visual('v', { bindings: { slots: [{ slot: 'other', source: 'sha256:3' }] } }))).toBeNull();
  });

  function services(listed: VisualRecord[], existing: VisualRecord | null) {
    return {
      listInspectors: vi.fn(async () => listed),
      create: vi.fn(async (_request: VisualCreateRequest): Promise<VisualRecord> => {
        if (existing) throw { code: 'conflict', message: 'exists', detail: '' };
        return visual('vis_trace_new', {});
      }),
      get: vi.fn(async (id: string) => {
        if (existing?.id === id) return existing;
        throw { code: 'not_found', message: id, detail: '' };
      }),
      show: vi.fn(async () => null),
    };
  }

  it('opens the existing inspector found under another id and creates nothing', async () => {
    const s = services([visual('vis_other', { metadata: { traceDigest: 'sha256:aa' } })], null);
    await expect(openTraceInspector(s, trace('t', 'sha256:aa'))).resolves.toBe('vis_other');
    expect(s.create).not.toHaveBeenCalled();
    expect(s.show).toHaveBeenCalledWith('vis_other');
  });

  it('creates the inspector with the trace digest binding when none exists', async () => {
    const s = services([], null);
    await openTraceInspector(s, trace('t', 'sha256:bb'));
    const request = s.create.mock.calls[0][0];
    expect(request).toMatchObject({
      id: 'vis_trace_bb',
      templateId: 'trace.rollout_inspector.v1',
      traceId: 't',
      metadata: { traceRecordId: 't', traceDigest: 'sha256:bb' },
    });
  });

  it('uses a visual made meanwhile only when it inspects the same trace', async () => {
    const same = services([], visual('vis_trace_cc', { metadata: { traceDigest: 'sha256:cc' } }));
    await expect(openTraceInspector(same, trace('t', 'sha256:cc'))).resolves.toBe('vis_trace_cc');
    const other = services([], visual('vis_trace_cc', { metadata: { traceDigest: 'sha256:zz' } }));
    await expect(openTraceInspector(other, trace('t', 'sha256:cc'))).rejects.toMatchObject({ code: 'conflict' });
    expect(other.show).not.toHaveBeenCalled();
  });
});
