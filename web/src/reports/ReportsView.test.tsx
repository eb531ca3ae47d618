import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { FakeIpc } from '../test/fakeIpc';
import { ReportsView } from './ReportsView';

const report = { schemaVersion: 'v', id: 'rep_1', currentRevision: 2, title: 'Study', authors: [], status: 'draft', createdBy: 'human', createdAt: 't', updatedAt: 't' };
const prose = (anchor: string, markdown: string) => ({ blockId: `blk_${anchor}`, kind: 'report.prose.v1', anchor, title: anchor, payload: { markdown }, accessState: 'accessible', integrityState: 'verified' });
const revision = {
  schemaVersion: 'v', reportId: 'rep_1', revision: 2, title: 'Study', summary: '', authors: [], status: 'draft',
  blocks: [prose('findings', 'stored findings'), prose('methods', 'stored methods')], sources: [], claims: [], limitations: [], createdBy: 'human', createdAt: 't',
};
// The registry lists seals newest first.
const seal = (rev: number, createdAt: string) => ({ receiptDigest: `sha256:seal${rev}`, reportId: 'rep_1', reportRevision: rev, createdAt });

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('reports view', () => {
  it('keeps what the user types across event reloads, saves it and shows the newest seal', async () => {
    const ipc = new FakeIpc((command) => {
      switch (command) {
        case 'plugin:event|listen':
          return 1;
        case 'reports_list':
          return [report];
        case 'reports_seals_list':
          return [seal(2, '2026-01-02'), seal(1, '2026-01-01')];
        case 'reports_revision_get':
          return revision;
        case 'reports_upload_status':
          return { state: 'committed' };
        case 'reports_update':
          return report;
        default:
          return [];
      }
    }).install();
    render(<ReportsView />);
    await screen.findByTestId('report-detail');
    const findings = screen.getByLabelText('Findings') as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    expect(screen.getByTestId('report-revision').textContent).toContain('sealed sha256:seal2');
    expect(ipc.calls.find((c) => c.command === 'reports_upload_status')?.args).toEqual({ receiptDigest: 'sha256:seal2' });

    fireEvent.change(findings, { target: { value: 'typed findings' } });
    const lists = () => ipc.calls.filter((c) => c.command === 'reports_list').length;
    const before = lists();
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'report.comment.created', source: 'report', payload: {} } });
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'reports_revision_get').length).toBeGreaterThan(1));
    expect(lists()).toBeGreaterThan(before);
    expect(findings.value).toBe('typed findings');

    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_update')).toBe(true));
    const update = ipc.calls.find((c) => c.command === 'reports_update')!.args as { reportId: string; request: { expectedRevision: number; blocks: Array<{ anchor: string; payload: { markdown: string } }> } };
    expect(update.reportId).toBe('rep_1');
    expect(update.request.expectedRevision).toBe(2);
    expect(update.request.blocks.map((b) => [b.anchor, b.payload.markdown])).toEqual([
      ['findings', 'typed findings'],
      ['methods', 'stored methods'],
    ]);
  });
});
