import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import type { TemplateMeta, VisualRecord } from '../../generated/commands';
import { FakeIpc } from '../../test/fakeIpc';
import { PROJECTION_SCHEMA } from './projection';
import { TemplateHost } from './TemplateHost';

const idle = { state: 'none' as const, events: 0, missingTransport: [], error: null };

function inspectorVisual(digest: string, templateId = 'trace.rollout_inspector.v1'): VisualRecord {
  return {
    schemaVersion: 'orvex.visual.v1',
    id: `vis_trace_${digest}`,
    currentRevision: 1,
    title: 'Rollout one',
    templateId,
    status: 'live',
    rendererKind: 'template',
    bindings: { schemaVersion: 'orvex.visual-bindings.v1', slots: [{ slot: 'projection', kind: 'trace_v5', source: `sha256:${digest}`, schema: PROJECTION_SCHEMA }] },
    metadata: {},
    createdAt: 't',
    updatedAt: 't',
  };
}

const projection = {
  schema_version: PROJECTION_SCHEMA,
  trace_digest: 'sha256:aa',
  items: [
    { seq: 1, kind: 'message.user', detail: { text: 'list the files' } },
    { seq: 2, kind: 'tool.exec_command', status: 'ok', detail: { native: { command: 'ls', aggregated_output: 'README.md' } } },
  ],
};

function fake(resolved: (digest: string) => unknown, extra: Record<string, unknown> = {}) {
  return new FakeIpc((command, args) => {
    const a = args as Record<string, unknown>;
    if (command === 'data_trace_projection_resolve') return resolved(a.traceDigest as string);
    if (command in extra) return extra[command];
    return null;
  }).install();
}

const reports = (ipc: FakeIpc) => ipc.calls.filter((c) => c.command === 'diagnostics_report').map((c) => (c.args as { request: Record<string, unknown> }).request);

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('the template host', () => {
  it('draws a trace visual with its resolved projection', async () => {
    const ipc = fake((digest) => ({ traceDigest: digest, projectionKind: 'rollout-inspector', projectionSchema: PROJECTION_SCHEMA, payloadDigest: 'p', relativePath: 'r', payload: projection }));
    const { rerender } = render(<TemplateHost visual={inspectorVisual('a1')} template={null} live={idle} />);
    const inspector = await screen.findByTestId('visual-trace-rollout-inspector');
    expect(inspector.textContent).toContain('2 of 2 projected items');
    expect(inspector.textContent).toContain('README.md');
    expect(ipc.calls).toContainEqual({ command: 'data_trace_projection_resolve', args: { traceDigest: 'sha256:a1', projectionKind: 'rollout-inspector' } });
    // The same visual read again (on an event or focus) keeps the drawing and asks nothing again.
    rerender(<TemplateHost visual={inspectorVisual('a1')} template={null} live={idle} />);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(screen.getByTestId('visual-trace-rollout-inspector')).toBe(inspector);
    expect(ipc.calls.filter((c) => c.command === 'data_trace_projection_resolve')).toHaveLength(1);
    expect(reports(ipc)).toEqual([]);
  });

  it.each([
    ['a template without a shell', inspectorVisual('a2', 'live.eval.custom.v1'), 'Template live.eval.custom.v1 is unavailable', 'visual_template_unavailable'],
    ['a projection of another trace', inspectorVisual('a3'), 'Rirur resolver returned digest sha256:ff for sha256:a3', 'visual_binding_unresolved'],
    ['bindings that are no object', { ...inspectorVisual('a4'), bindings: [1, 2] }, 'visual bindings must be a JSON object', 'visual_bindings_invalid'],
  ])('shows and reports %s', async (_name, visual, message, code) => {
    const ipc = fake(() => ({ traceDigest: 'sha256:ff', projectionKind: 'rollout-inspector', projectionSchema: PROJECTION_SCHEMA, payloadDigest: 'p', relativePath: 'r', payload: projection }));
    render(<TemplateHost visual={visual as VisualRecord} template={null} live={idle} />);
    expect((await screen.findByTestId('visual-host-error')).textContent).toBe(message);
    await waitFor(() => expect(reports(ipc)).toContainEqual(expect.objectContaining({ component: 'visual-host', code, message, visualId: visual.id, visualRevision: 1 })));
  });

  it('reports what it drew when the template asks for rendered observations', async () => {
    const template = { schemaVersion: 'orvex.visual-template.v1', id: 'trace.rollout_inspector.v1', observationContract: { schemaVersion: 'c1', readiness: {} } } as TemplateMeta;
    const ipc = fake(
      (digest) => ({ traceDigest: digest, projectionKind: 'rollout-inspector', projectionSchema: PROJECTION_SCHEMA, payloadDigest: 'p', relativePath: 'r', payload: projection }),
      { visuals_revisions: [{ visualId: 'vis_trace_a5', revision: 1, bindingsDigest: 'sha256:bd', templateId: 't', rendererKind: 'template', createdAt: 't' }] },
    );
    render(<TemplateHost visual={inspectorVisual('a5')} template={template} live={idle} />);
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'visuals_observation_report')).toBe(true));
    const sent = (ipc.calls.filter((c) => c.command === 'visuals_observation_report').pop()!.args as { observation: Record<string, unknown> }).observation;
    expect(sent).toMatchObject({ visualId: 'vis_trace_a5', renderedRevision: 1, bindingsDigest: 'sha256:bd', transportState: 'sealed', rolloutCount: 1, semanticEventCount: 2, terminal: true, error: null });
    expect(sent.renderedFrameCount).toBeGreaterThan(0);
  });
});
