import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { FakeIpc } from '../test/fakeIpc';
import { ReportsView } from './ReportsView';

const report = { schemaVersion: 'v', id: 'rep_1', currentRevision: 2, title: 'Study', authors: [], status: 'draft', createdBy: 'human', createdAt: 't', updatedAt: 't' };
const prose = (anchor: string, markdown: string) => ({ blockId: `blk_${anchor}`, kind: 'report.prose.v1', anchor, title: anchor, payload: { markdown }, accessState: 'accessible', integrityState: 'verified' });
const revision = {
  schemaVersion: 'v', reportId: 'rep_1', revision: 2, title: 'Study', summary: '', authors: [], status: 'draft',
  blocks: [prose('findings', 'stored findings'), prose('methods', 'stored methods')], sources: [], claims: [], limitations: [], createdBy: 'human', createdAt: 't',
  editDigest: 'digest-read',
};
// The same draft after the agent added a block through its tools: same number, new digest.
const withAgentBlock = { ...revision, blocks: [...revision.blocks, prose('agent', 'agent note')], editDigest: 'digest-agent' };
const conflict = { code: 'internal', message: 'report revision conflict: revision 2 changed since it was read', detail: '' };

interface UpdateArgs {
  reportId: string;
  request: { expectedRevision: number; baseDigest: string | null; blocks: Array<{ anchor: string; payload: { markdown: string } }> };
}
// The registry lists seals newest first.
const seal = (rev: number, createdAt: string) => ({ receiptDigest: `sha256:seal${rev}`, reportId: 'rep_1', reportRevision: rev, createdAt });

/** A fake bridge answering each command from `answers` (a value, or a function of the arguments), else []. */
function fakeBridge(answers: Record<string, unknown>): FakeIpc {
  return new FakeIpc((command, args) => {
    if (command === 'plugin:event|listen') return 1;
    if (!(command in answers)) return [];
    const answer = answers[command];
    return typeof answer === 'function' ? (answer as (args: unknown) => unknown)(args) : answer;
  }).install();
}

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

describe('reports view', () => {
  it('keeps what the user types across event reloads, saves it and shows the newest seal', async () => {
    const ipc = fakeBridge({
      reports_list: [report],
      reports_seals_list: [seal(2, '2026-01-02'), seal(1, '2026-01-01')],
      reports_revision_get: revision,
      reports_upload_status: { state: 'committed' },
      reports_update: report,
    });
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
    const update = ipc.calls.find((c) => c.command === 'reports_update')!.args as UpdateArgs;
    expect(update.reportId).toBe('rep_1');
    expect(update.request.expectedRevision).toBe(2);
    expect(update.request.baseDigest).toBe('digest-read');
    expect(update.request.blocks.map((b) => [b.anchor, b.payload.markdown])).toEqual([
      ['findings', 'typed findings'],
      ['methods', 'stored methods'],
    ]);
  });

  // The agent's block arrives while the user types; Save from the stale draft (and Seal, which
  // saves first, and Attach trace) is refused as a conflict: the page says so, writes nothing
  // more, reloads the draft with the agent's block and keeps the typed text for the next Save.
  for (const action of ['Save', 'Seal', 'Attach trace'] as const) {
    it(`${action} from a draft the agent changed meanwhile shows the conflict and saves again from the reloaded draft`, async () => {
      let stored = revision;
      let refuse = true;
      const ipc = fakeBridge({
        reports_list: [report],
        reports_revision_get: () => stored,
        data_trace_projection_resolve: { traceDigest: 'sha256:t1', projectionKind: 'rollout-inspector', payload: { schema_version: 'p' } },
        reports_update: (args: UpdateArgs) => {
          if (refuse) {
            refuse = false;
            stored = withAgentBlock;
            throw conflict;
          }
          expect(args.request.baseDigest).toBe('digest-agent');
          return report;
        },
        reports_seal: seal(2, '2026-01-03'),
      });
      render(<ReportsView />);
      await screen.findByTestId('report-detail');
      const findings = screen.getByLabelText('Findings') as HTMLTextAreaElement;
      await waitFor(() => expect(findings.value).toBe('stored findings'));
      fireEvent.change(findings, { target: { value: 'typed findings' } });
      if (action === 'Attach trace') fireEvent.change(screen.getByTestId('report-trace-digest'), { target: { value: 'sha256:t1' } });

      fireEvent.click(screen.getByText(action));
      await screen.findByTestId('report-conflict');
      await waitFor(() => expect(screen.getByTestId('report-revision').textContent).toContain('3 blocks'));
      expect(ipc.calls.some((c) => c.command === 'reports_seal')).toBe(false);
      expect(findings.value).toBe('typed findings');

      fireEvent.click(screen.getByText(action));
      await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'reports_update').length).toBe(2));
      const again = ipc.calls.filter((c) => c.command === 'reports_update')[1].args as UpdateArgs;
      expect(again.request.baseDigest).toBe('digest-agent');
      expect(again.request.blocks.map((b) => b.anchor)).toEqual(
        action === 'Attach trace' ? ['findings', 'methods', 'agent', 'traces'] : ['findings', 'methods', 'agent'],
      );
      if (action !== 'Attach trace') expect(again.request.blocks[0].payload.markdown).toBe('typed findings');
      await waitFor(() => expect(screen.queryByTestId('report-conflict')).toBeNull());
      if (action === 'Seal') await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_seal')).toBe(true));
    });
  }

  it('a seal refused because the draft changed while it was built says it saved but did not seal, and keeps the typed text', async () => {
    let refuse = true;
    let stored = revision;
    const ipc = fakeBridge({
      reports_list: [report],
      reports_revision_get: () => stored,
      reports_update: (args: UpdateArgs) => {
        stored = { ...revision, blocks: args.request.blocks as typeof revision.blocks, editDigest: 'digest-saved' };
        return report;
      },
      reports_seal: () => {
        if (!refuse) return seal(2, '2026-01-03');
        refuse = false;
        throw conflict;
      },
    });
    render(<ReportsView />);
    const findings = (await screen.findByLabelText('Findings')) as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    fireEvent.change(findings, { target: { value: 'typed findings' } });
    fireEvent.click(screen.getByText('Seal'));
    expect((await screen.findByTestId('report-conflict')).textContent).toMatch(/^Saved, but not sealed/);
    expect(findings.value).toBe('typed findings');
    fireEvent.click(screen.getByText('Seal'));
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'reports_seal_get')).toHaveLength(1));
    expect(screen.queryByTestId('report-conflict')).toBeNull();
  });

  it("shows the agent's Findings beside the typed ones after a reload, and saves the typed ones", async () => {
    let stored = revision;
    const ipc = fakeBridge({ reports_list: [report], reports_revision_get: () => stored, reports_update: report });
    render(<ReportsView />);
    const findings = (await screen.findByLabelText('Findings')) as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    fireEvent.change(findings, { target: { value: 'typed findings' } });
    stored = { ...revision, summary: 'agent summary', blocks: [prose('findings', 'agent findings'), prose('methods', 'stored methods')], editDigest: 'digest-agent' };
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'report.updated', source: 'report', payload: {} } });
    await screen.findByTestId('report-conflict-findings');
    expect(screen.getByTestId('report-stored-findings').textContent).toBe('agent findings');
    expect(findings.value).toBe('typed findings');
    expect((screen.getByLabelText('Summary') as HTMLTextAreaElement).value).toBe('agent summary');

    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(screen.queryByTestId('report-conflict-findings')).toBeNull());
    const update = ipc.calls.find((c) => c.command === 'reports_update')!.args as UpdateArgs & { request: { summary: string } };
    expect(update.request.baseDigest).toBe('digest-agent');
    expect(update.request.summary).toBe('agent summary');
    expect(update.request.blocks[0].payload.markdown).toBe('typed findings');
  });

  it('a reload in flight when Save goes through is dropped: the older texts it read never come back', async () => {
    let stored = revision;
    // While held, each read of the draft waits for the test, answering what was stored when it was asked.
    const held: Array<() => void> = [];
    let hold = false;
    const ipc = fakeBridge({
      reports_list: [report],
      reports_revision_get: () => {
        const answer = stored;
        return hold ? new Promise((resolve) => held.push(() => resolve(answer))) : answer;
      },
      reports_update: (args: UpdateArgs) => {
        stored = { ...revision, blocks: args.request.blocks as typeof revision.blocks, editDigest: 'digest-saved' };
        return report;
      },
    });
    render(<ReportsView />);
    const findings = (await screen.findByLabelText('Findings')) as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    fireEvent.change(findings, { target: { value: 'typed findings' } });
    hold = true;
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'report.updated', source: 'report', payload: {} } });
    await waitFor(() => expect(held).toHaveLength(1));

    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_update')).toBe(true));
    // The saved draft is read again at once, not after the older read.
    await waitFor(() => expect(held).toHaveLength(2));
    // The read from before the save answers now, with the texts from before it.
    held.shift()!();
    await act(() => new Promise((settled) => setTimeout(settled, 0)));
    expect(findings.value).toBe('typed findings');
    hold = false;
    held.shift()!();
    await waitFor(() => expect(screen.getByTestId('report-detail').dataset.editDigest).toBe('digest-saved'));
    expect(findings.value).toBe('typed findings');
  });

  it('a Seal pressed while the Save before it is on its way seals what that Save stored', async () => {
    let stored = revision;
    let saves = 0;
    // The read of the saved draft waits for the test, so that Seal is pressed before it lands.
    let release: (() => void) | null = null;
    const ipc = fakeBridge({
      reports_list: [report],
      reports_revision_get: () => {
        const answer = stored;
        return saves === 1 && !release ? new Promise((resolve) => (release = () => resolve(answer))) : answer;
      },
      reports_update: (args: UpdateArgs) => {
        if (args.request.baseDigest !== stored.editDigest) throw conflict;
        saves += 1;
        stored = { ...revision, blocks: args.request.blocks as typeof revision.blocks, editDigest: `digest-saved-${saves}` };
        return report;
      },
      reports_seal: seal(2, '2026-01-03'),
    });
    render(<ReportsView />);
    const findings = (await screen.findByLabelText('Findings')) as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    fireEvent.change(findings, { target: { value: 'typed findings' } });
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(release).not.toBeNull());
    fireEvent.click(screen.getByText('Seal'));
    release!();
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_seal')).toBe(true));
    const updates = ipc.calls.filter((c) => c.command === 'reports_update').map((c) => (c.args as UpdateArgs).request.baseDigest);
    expect(updates).toEqual(['digest-read', 'digest-saved-1']);
    expect(screen.queryByTestId('report-conflict')).toBeNull();
  });

  it('keeps the unsaved text of a report the user leaves, marks it in the list and shows it again on return', async () => {
    const other = { ...report, id: 'rep_2', title: 'Other' };
    const otherRevision = { ...revision, reportId: 'rep_2', title: 'Other', blocks: [prose('findings', 'other findings'), prose('methods', 'other methods')], editDigest: 'digest-other' };
    const ipc = fakeBridge({
      reports_list: [report, other],
      reports_revision_get: (args: { reportId: string }) => (args.reportId === 'rep_2' ? otherRevision : revision),
      reports_update: report,
    });
    render(<ReportsView />);
    const findings = () => screen.getByLabelText('Findings') as HTMLTextAreaElement;
    await screen.findByTestId('report-detail');
    await waitFor(() => expect(findings().value).toBe('stored findings'));
    fireEvent.change(findings(), { target: { value: 'typed findings' } });

    const row = (title: string) => screen.getAllByTestId('report-row').find((r) => r.textContent!.startsWith(title))!;
    fireEvent.click(row('Other'));
    await waitFor(() => expect(findings().value).toBe('other findings'));
    expect(row('Study').textContent).toContain('unsaved edits');
    expect(row('Other').textContent).not.toContain('unsaved edits');

    fireEvent.click(row('Study'));
    await waitFor(() => expect(findings().value).toBe('typed findings'));
    expect(row('Study').textContent).not.toContain('unsaved edits');
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_update')).toBe(true));
    const update = ipc.calls.find((c) => c.command === 'reports_update')!.args as UpdateArgs;
    expect(update.reportId).toBe('rep_1');
    expect(update.request.blocks[0].payload.markdown).toBe('typed findings');
  });

  it('offers a visibility request only for the seal of the current revision', async () => {
    fakeBridge({ reports_list: [{ ...report, currentRevision: 3 }], reports_seals_list: [seal(2, '2026-01-02')], reports_revision_get: { ...revision, revision: 3 } });
    render(<ReportsView />);
    expect((await screen.findByTestId('report-visibility-blocked')).textContent).toMatch(/Seal revision 3/);
    expect(screen.queryByText('Request visibility')).toBeNull();
  });

  it('offers the three visibilities the registry takes, private first', async () => {
    const ipc = fakeBridge({ reports_list: [report], reports_seals_list: [seal(2, '2026-01-02')], reports_revision_get: revision, reports_upload_status: null });
    render(<ReportsView />);
    const select = (await screen.findByLabelText('Visibility')) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['private', 'public', 'unpublished']);
    expect(select.value).toBe('private');
    fireEvent.click(screen.getByText('Request visibility'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_visibility_request')).toBe(true));
    const request = ipc.calls.find((c) => c.command === 'reports_visibility_request')!.args as { request: { target: string; slug: string | null } };
    expect(request.request).toMatchObject({ target: 'private', slug: null, receiptDigest: 'sha256:seal2' });
  });
});
