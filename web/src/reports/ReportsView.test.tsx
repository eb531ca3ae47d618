import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { FakeIpc } from '../test/fakeIpc';
import { DraftsContext, PageDrafts } from '../page/drafts';
import { reportDraftsOf } from './reportDrafts';
import { ReportsView } from './ReportsView';

/** The view over drafts of its own (the window's by default), as one window holds them. */
function renderReports(page = new PageDrafts()) {
  return { page, drafts: reportDraftsOf(page), ...render(<DraftsContext.Provider value={page}><ReportsView /></DraftsContext.Provider>) };
}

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
    renderReports();
    await screen.findByTestId('report-detail');
    const findings = screen.getByLabelText('Findings') as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    expect(screen.getByTestId('report-revision').textContent).toContain('sealed sha256:seal2');
    expect(ipc.calls.find((c) => c.command === 'reports_upload_status')?.args).toEqual({ receiptDigest: 'sha256:seal2' });

    fireEvent.change(findings, { target: { value: 'typed findings' } });
    const reads = () => ipc.calls.filter((c) => c.command === 'reports_revision_get').length;
    // The report shown is selected once read, which reads it once more.
    await waitFor(() => expect(reads()).toBe(2));
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'report.comment.created', source: 'report', payload: {} } });
    await waitFor(() => expect(reads()).toBe(3));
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
      renderReports();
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
        return { ...report, editDigest: 'digest-saved' };
      },
      reports_seal: () => {
        if (!refuse) return seal(2, '2026-01-03');
        refuse = false;
        throw conflict;
      },
    });
    renderReports();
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
    renderReports();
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
    const update = ipc.calls.find((c) => c.command === 'reports_update')!.args as UpdateArgs & { request: { summary: string | null } };
    expect(update.request.baseDigest).toBe('digest-agent');
    // The summary the user left alone is not sent: the agent's stays as stored.
    expect(update.request.summary).toBeNull();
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
    renderReports();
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
        return { ...report, editDigest: stored.editDigest };
      },
      reports_seal: seal(2, '2026-01-03'),
    });
    renderReports();
    const findings = (await screen.findByLabelText('Findings')) as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    fireEvent.change(findings, { target: { value: 'typed findings' } });
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(release).not.toBeNull());
    fireEvent.click(screen.getByText('Seal'));
    release!();
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_seal')).toBe(true));
    // Nothing changed since that Save: the Seal writes nothing more and seals the draft it stored.
    const updates = ipc.calls.filter((c) => c.command === 'reports_update').map((c) => (c.args as UpdateArgs).request.baseDigest);
    expect(updates).toEqual(['digest-read']);
    expect(ipc.calls.find((c) => c.command === 'reports_seal')!.args).toMatchObject({ revision: 2, baseDigest: 'digest-saved-1' });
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
    const { page } = renderReports();
    const findings = () => screen.getByLabelText('Findings') as HTMLTextAreaElement;
    await screen.findByTestId('report-detail');
    await waitFor(() => expect(findings().value).toBe('stored findings'));
    fireEvent.change(findings(), { target: { value: 'typed findings' } });
    expect(page.unsaved()).toEqual(['Edits of the report "Study" in Reports']);

    const row = (title: string) => screen.getAllByTestId('report-row').find((r) => r.textContent!.startsWith(title))!;
    fireEvent.click(row('Other'));
    await waitFor(() => expect(findings().value).toBe('other findings'));
    expect(row('Study').textContent).toContain('unsaved edits');
    expect(row('Other').textContent).not.toContain('unsaved edits');
    // The closing question names each report with unsaved edits.
    fireEvent.change(findings(), { target: { value: 'typed other findings' } });
    expect(page.unsaved()).toEqual(['Edits of the report "Other" in Reports', 'Edits of the report "Study" in Reports']);

    fireEvent.click(row('Study'));
    await waitFor(() => expect(findings().value).toBe('typed findings'));
    expect(row('Study').textContent).toContain('unsaved edits');
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_update')).toBe(true));
    const update = ipc.calls.find((c) => c.command === 'reports_update')!.args as UpdateArgs;
    expect(update.reportId).toBe('rep_1');
    expect(update.request.blocks[0].payload.markdown).toBe('typed findings');
  });

  it('offers a visibility request only for the seal of the current revision', async () => {
    fakeBridge({ reports_list: [{ ...report, currentRevision: 3 }], reports_seals_list: [seal(2, '2026-01-02')], reports_revision_get: { ...revision, revision: 3 } });
    renderReports();
    expect((await screen.findByTestId('report-visibility-blocked')).textContent).toMatch(/Seal revision 3/);
    expect(screen.queryByText('Request visibility')).toBeNull();
  });

  it('offers the three visibilities the registry takes, private first', async () => {
    const ipc = fakeBridge({ reports_list: [report], reports_seals_list: [seal(2, '2026-01-02')], reports_revision_get: revision, reports_upload_status: null });
    renderReports();
    const select = (await screen.findByLabelText('Visibility')) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['private', 'public', 'unpublished']);
    expect(select.value).toBe('private');
    fireEvent.click(screen.getByText('Request visibility'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_visibility_request')).toBe(true));
    const request = ipc.calls.find((c) => c.command === 'reports_visibility_request')!.args as { request: { target: string; slug: string | null } };
    expect(request.request).toMatchObject({ target: 'private', slug: null, receiptDigest: 'sha256:seal2' });
  });
});

type Block = ReturnType<typeof prose>;
interface StoredDraft {
  revision: number;
  title: string;
  summary: string;
  blocks: Block[];
  status: 'draft' | 'sealed';
  editDigest: string;
}

/**
 * The registry as the view meets it: one report whose draft every write names by its digest (a
 * write made on another draft is refused as the registry refuses it), an update of a sealed
 * revision that opens the next one, seals, and another writer (the agent) that changes the draft
 * whenever the test says. A held update waits for the test to let it through.
 */
class FakeRegistry {
  private made = 0;
  draft: StoredDraft = { revision: 2, title: 'Study', summary: '', blocks: revision.blocks, status: 'draft', editDigest: 'digest-read' };
  sealed: StoredDraft[] = [];
  private held: Array<() => void> = [];
  private holding = false;
  /** Runs right after the next update is stored, before its answer leaves. */
  afterUpdate: (() => void) | null = null;
  readonly ipc: FakeIpc;

  constructor() {
    this.ipc = fakeBridge({
      reports_list: () => [{ ...report, currentRevision: this.draft.revision, status: this.draft.status }],
      reports_seals_list: () => this.sealed.map((d) => seal(d.revision, `2026-01-0${d.revision}`)).reverse(),
      reports_revision_get: (args: { revision: number | null }) =>
        args.revision === null ? this.revision(this.draft) : this.revision(this.sealed.find((d) => d.revision === args.revision) ?? this.draft),
      reports_update: (args: UpdateArgs & { request: { title: string | null; summary: string | null } }) => this.update(args),
      reports_seal: (args: { revision: number; baseDigest: string | null }) => this.seal(args),
      reports_seal_get: {},
      data_trace_projection_resolve: { traceDigest: 'sha256:t1', projectionKind: 'rollout-inspector', payload: { schema_version: 'p' } },
    });
  }

  /** Holds every update from now until `release`. */
  hold() {
    this.holding = true;
  }
  get waiting() {
    return this.held.length;
  }
  release() {
    this.holding = false;
    for (const go of this.held.splice(0)) go();
  }

  /** Another writer's change of the draft's Methods. */
  agentWritesMethods(text: string) {
    this.draft = { ...this.draft, blocks: this.draft.blocks.map((b) => (b.anchor === 'methods' ? prose('methods', text) : b)), editDigest: this.digest() };
  }
  section(name: string) {
    return this.draft.blocks.find((b) => b.anchor === name)?.payload.markdown;
  }
  notices() {
    return screen.queryAllByTestId(/^report-notice-/).map((n) => n.dataset.testid);
  }

  private digest() {
    return `digest-${++this.made}`;
  }
  private revision(d: StoredDraft) {
    return { ...revision, revision: d.revision, title: d.title, summary: d.summary, blocks: d.blocks, status: d.status, editDigest: d.editDigest };
  }
  private update(args: UpdateArgs & { request: { title: string | null; summary: string | null } }) {
    const apply = () => {
      const { request } = args;
      if (request.baseDigest !== null && request.baseDigest !== this.draft.editDigest) throw conflict;
      const from = this.draft.status === 'sealed' ? { ...this.draft, revision: this.draft.revision + 1, status: 'draft' as const } : this.draft;
      this.draft = {
        ...from, title: request.title ?? from.title, summary: request.summary ?? from.summary,
        blocks: (request.blocks as Block[] | null) ?? from.blocks, editDigest: this.digest(),
      };
      const answer = { ...report, currentRevision: this.draft.revision, editDigest: this.draft.editDigest };
      const after = this.afterUpdate;
      this.afterUpdate = null;
      after?.();
      return answer;
    };
    if (!this.holding) return apply();
    return new Promise((resolve, reject) =>
      this.held.push(() => {
        try {
          resolve(apply());
        } catch (error) {
          reject(error);
        }
      }),
    );
  }
  private seal(args: { revision: number; baseDigest: string | null }) {
    const done = this.sealed.find((d) => d.revision === args.revision);
    if (done) return seal(done.revision, 'sealed');
    if (args.revision !== this.draft.revision || (args.baseDigest !== null && args.baseDigest !== this.draft.editDigest)) throw conflict;
    this.draft = { ...this.draft, status: 'sealed', editDigest: this.digest() };
    this.sealed.push(this.draft);
    return seal(this.draft.revision, 'sealed');
  }
}

describe("the user's writes in turn, with another writer between them", () => {
  // The view open on the registry's report, with the user's Findings typed and not saved.
  async function opened() {
    renderReports();
    const findings = (await screen.findByLabelText('Findings')) as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    fireEvent.change(findings, { target: { value: 'typed findings' } });
    return findings;
  }
  // `first` pressed and held on its way to the registry, then `then` pressed behind it.
  async function pressedWhileHeld(registry: FakeRegistry, first: string, then: string) {
    registry.hold();
    fireEvent.click(screen.getByText(first));
    await waitFor(() => expect(registry.waiting).toBe(1));
    fireEvent.click(screen.getByText(then));
  }
  // Every write has ended and the view shows the draft as stored.
  const settled = (registry: FakeRegistry) =>
    waitFor(() => expect(screen.getByTestId('report-detail').dataset.editDigest).toBe(registry.draft.editDigest));

  it("a Seal queued behind a Save does not seal over the agent's Methods stored right after the Save", async () => {
    const registry = new FakeRegistry();
    const findings = await opened();
    await pressedWhileHeld(registry, 'Save', 'Seal');
    registry.afterUpdate = () => registry.agentWritesMethods('agent methods');
    registry.release();
    await waitFor(() => expect(registry.sealed.length > 0 || screen.queryByTestId('report-conflict') !== null).toBe(true));
    await settled(registry);
    expect(registry.sealed).toEqual([]);
    expect(registry.section('methods')).toBe('agent methods');
    expect(registry.section('findings')).toBe('typed findings');
    expect(registry.notices()).toEqual(['report-notice-sealChanged']);
    expect((screen.getByLabelText('Methods') as HTMLTextAreaElement).value).toBe('agent methods');
    expect(findings.value).toBe('typed findings');
  });

  it("a Save refused as a conflict keeps its notice, and the Seal queued behind it seals nothing", async () => {
    const registry = new FakeRegistry();
    const findings = await opened();
    await pressedWhileHeld(registry, 'Save', 'Seal');
    registry.agentWritesMethods('agent methods');
    registry.release();
    const sealPressed = () => registry.ipc.calls.some((c) => c.command === 'reports_seal');
    await waitFor(() => expect(sealPressed() || registry.notices().length === 2).toBe(true));
    await settled(registry);
    expect(registry.sealed).toEqual([]);
    expect(registry.section('methods')).toBe('agent methods');
    expect(registry.section('findings')).toBe('stored findings');
    expect(registry.notices()).toEqual(['report-notice-save', 'report-notice-seal']);
    expect(findings.value).toBe('typed findings');

    // Seen, the notices go with the next press, and the Save goes in on the draft now shown.
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(registry.section('findings')).toBe('typed findings'));
    expect(registry.notices()).toEqual([]);
    expect(registry.section('methods')).toBe('agent methods');
  });

  it("a Save queued behind Attach trace does not write the old Methods over the agent's", async () => {
    const registry = new FakeRegistry();
    const findings = await opened();
    fireEvent.change(screen.getByTestId('report-trace-digest'), { target: { value: 'sha256:t1' } });
    await pressedWhileHeld(registry, 'Attach trace', 'Save');
    registry.afterUpdate = () => registry.agentWritesMethods('agent methods');
    registry.release();
    const updates = () => registry.ipc.calls.filter((c) => c.command === 'reports_update').length;
    await waitFor(() => expect(updates() === 2 || registry.notices().length > 0).toBe(true));
    await settled(registry);
    expect(registry.section('methods')).toBe('agent methods');
    expect(registry.section('findings')).toBe('stored findings');
    expect(registry.draft.blocks.map((b) => b.anchor)).toEqual(['findings', 'methods', 'traces']);
    expect(findings.value).toBe('typed findings');
    expect(registry.notices()).toEqual(['report-notice-save']);
  });

  it('Attach trace pressed while the Save before it is on its way attaches to the draft that Save stored', async () => {
    const registry = new FakeRegistry();
    await opened();
    fireEvent.change(screen.getByTestId('report-trace-digest'), { target: { value: 'sha256:t1' } });
    await pressedWhileHeld(registry, 'Save', 'Attach trace');
    registry.release();
    await waitFor(() => expect(registry.draft.blocks.map((b) => b.anchor)).toEqual(['findings', 'methods', 'traces']));
    await settled(registry);
    expect(registry.section('findings')).toBe('typed findings');
    expect(registry.notices()).toEqual([]);
  });

  it('a Seal whose draft the agent changes right after its Save is refused and says so', async () => {
    const registry = new FakeRegistry();
    await opened();
    registry.afterUpdate = () => registry.agentWritesMethods('agent methods');
    fireEvent.click(screen.getByText('Seal'));
    await waitFor(() => expect(registry.sealed.length > 0 || screen.queryByTestId('report-conflict') !== null).toBe(true));
    await settled(registry);
    expect(registry.sealed).toEqual([]);
    expect(registry.notices()).toEqual(['report-notice-sealing']);
    expect(registry.section('findings')).toBe('typed findings');
    expect(registry.section('methods')).toBe('agent methods');
  });

  it('Seal pressed twice seals one revision once', async () => {
    const registry = new FakeRegistry();
    await opened();
    await pressedWhileHeld(registry, 'Seal', 'Seal');
    registry.release();
    await waitFor(() => expect(registry.sealed).toHaveLength(1));
    await settled(registry);
    fireEvent.click(screen.getByText('Seal'));
    await waitFor(() => expect(registry.ipc.calls.filter((c) => c.command === 'reports_seal')).toHaveLength(3));
    await settled(registry);
    expect(registry.sealed.map((d) => d.revision)).toEqual([2]);
    expect(registry.ipc.calls.filter((c) => c.command === 'reports_update')).toHaveLength(1);
    expect(registry.notices()).toEqual([]);
  });
});

describe('texts typed into reports outlive the view', () => {
  it('a report left for another view keeps its text and its mark, and Save stores it on return', async () => {
    const other = { ...report, id: 'rep_2', title: 'Other' };
    const otherRevision = { ...revision, reportId: 'rep_2', title: 'Other', blocks: [prose('findings', 'other findings'), prose('methods', 'other methods')], editDigest: 'digest-other' };
    const ipc = fakeBridge({
      reports_list: [report, other],
      reports_revision_get: (args: { reportId: string }) => (args.reportId === 'rep_2' ? otherRevision : revision),
      reports_update: (args: UpdateArgs) => ({ ...report, id: args.reportId, editDigest: 'digest-saved' }),
    });
    const findings = () => screen.getByLabelText('Findings') as HTMLTextAreaElement;
    const row = (title: string) => screen.getAllByTestId('report-row').find((r) => r.textContent!.startsWith(title))!;
    const { page, unmount } = renderReports();
    await waitFor(() => expect(findings().value).toBe('stored findings'));
    fireEvent.change(findings(), { target: { value: 'typed into Study' } });
    fireEvent.click(row('Other'));
    await waitFor(() => expect(findings().value).toBe('other findings'));
    fireEvent.change(findings(), { target: { value: 'typed into Other' } });

    // The user opens another view: the Reports view is gone, and comes back.
    unmount();
    renderReports(page);
    await waitFor(() => expect(findings().value).toBe('typed into Other'));
    expect(row('Study').textContent).toContain('unsaved edits');
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'reports_update')).toHaveLength(1));
    fireEvent.click(row('Study'));
    await waitFor(() => expect(findings().value).toBe('typed into Study'));
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'reports_update')).toHaveLength(2));
    const saved = ipc.calls.filter((c) => c.command === 'reports_update').map((c) => c.args as UpdateArgs);
    expect(saved.map((u) => [u.reportId, u.request.blocks[0].payload.markdown])).toEqual([
      ['rep_2', 'typed into Other'],
      ['rep_1', 'typed into Study'],
    ]);
  });

  it('a refusal that lands while the user is in another view is shown on return', async () => {
    let release: () => void = () => undefined;
    const ipc = fakeBridge({
      reports_list: [report],
      reports_revision_get: revision,
      reports_update: () => new Promise((_, reject) => (release = () => reject(conflict))),
    });
    const { page, drafts, unmount } = renderReports();
    const findings = (await screen.findByLabelText('Findings')) as HTMLTextAreaElement;
    await waitFor(() => expect(findings.value).toBe('stored findings'));
    fireEvent.change(findings, { target: { value: 'typed findings' } });
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_update')).toBe(true));
    unmount();
    release();
    await waitFor(() => expect(drafts.snapshot().notices).toHaveLength(1));
    renderReports(page);
    await screen.findByTestId('report-notice-save');
    expect(((await screen.findByLabelText('Findings')) as HTMLTextAreaElement).value).toBe('typed findings');
  });
});

describe("a report's inputs outlive the view", () => {
  it('an Observation and a Comment typed, the view left and opened again: both are there, and Log and Comment send them', async () => {
    const ipc = fakeBridge({
      reports_list: [report],
      reports_revision_get: revision,
      reports_log_append: { entryId: 'log_1' },
      reports_comment_create: { commentId: 'c_1' },
    });
    const { page, unmount } = renderReports();
    fireEvent.change(await screen.findByPlaceholderText('Observation'), { target: { value: 'the agent loops on retries' } });
    fireEvent.change(screen.getByPlaceholderText('Comment'), { target: { value: 'check run 4' } });
    expect(page.unsaved()).toEqual(['An observation typed in Reports', 'A comment typed in Reports']);
    unmount();
    renderReports(page);
    const observation = (await screen.findByPlaceholderText('Observation')) as HTMLInputElement;
    const comment = screen.getByPlaceholderText('Comment') as HTMLInputElement;
    expect([observation.value, comment.value]).toEqual(['the agent loops on retries', 'check run 4']);

    fireEvent.click(screen.getByText('Log'));
    fireEvent.click(screen.getByText('Comment'));
    await waitFor(() => expect(comment.value).toBe(''));
    await waitFor(() => expect(observation.value).toBe(''));
    const sent = (command: string) => ipc.calls.find((c) => c.command === command)!.args as { reportId: string; request: { body: string } };
    expect(sent('reports_log_append')).toMatchObject({ reportId: 'rep_1', request: { body: 'the agent loops on retries' } });
    expect(sent('reports_comment_create')).toMatchObject({ reportId: 'rep_1', request: { body: 'check run 4' } });
    expect(page.unsaved()).toEqual([]);
  });
});

describe("a report's one-line inputs and their calls", () => {
  it('text typed while the call of its input is on its way stays once the call went through', async () => {
    const held: Array<() => void> = [];
    const later = (value: unknown) => () => new Promise((resolve) => held.push(() => resolve(value)));
    const ipc = fakeBridge({
      reports_list: [report],
      reports_revision_get: revision,
      reports_seals_list: [seal(2, '2026-01-02')],
      reports_upload_status: null,
      reports_log_append: later({ entryId: 'log_1' }),
      reports_comment_create: later({ commentId: 'c_1' }),
      reports_experiment_upsert: later({ experimentId: 'x_1' }),
      reports_visibility_request: later({ requestId: 'rvr_1' }),
    });
    renderReports();
    fireEvent.change(await screen.findByLabelText('Visibility'), { target: { value: 'public' } });
    const cases: Array<[string, string, string]> = [
      ['Observation', 'Log', 'reports_log_append'],
      ['Comment', 'Comment', 'reports_comment_create'],
      ['Experiment title', 'Add experiment', 'reports_experiment_upsert'],
      ['slug', 'Request visibility', 'reports_visibility_request'],
    ];
    for (const [placeholder, button, command] of cases) {
      const input = (await screen.findByPlaceholderText(placeholder)) as HTMLInputElement;
      fireEvent.change(input, { target: { value: 'sent text' } });
      fireEvent.click(screen.getByRole('button', { name: button }));
      await waitFor(() => expect(ipc.calls.some((c) => c.command === command)).toBe(true));
      fireEvent.change(input, { target: { value: 'typed meanwhile' } });
      await act(async () => held.splice(0).forEach((release) => release()));
      await waitFor(() => expect(ipc.calls.filter((c) => c.command === 'reports_revision_get').length).toBeGreaterThan(1));
      expect(input.value, placeholder).toBe('typed meanwhile');
      // Sent again, the text goes once the call is through.
      fireEvent.click(screen.getByRole('button', { name: button }));
      await waitFor(() => expect(held.length).toBe(1));
      await act(async () => held.splice(0).forEach((release) => release()));
      await waitFor(() => expect(input.value, placeholder).toBe(''));
    }
  });
});

describe('the panel shows a report only with its own draft', () => {
  const other = { ...report, id: 'rep_2', title: 'Other' };
  const otherRevision = { ...revision, reportId: 'rep_2', title: 'Other', blocks: [prose('findings', 'other findings'), prose('methods', 'other methods')], editDigest: 'digest-other' };

  // Seal pressed right after picking another report, while its draft is on its way: nothing is
  // sealed until its texts are shown, and then the seal names the draft they came from.
  it('a Seal pressed while the picked report is read seals nothing, and once it is shown seals what it shows', async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const ipc = fakeBridge({
      reports_list: [report, other],
      reports_revision_get: (args: { reportId: string }) => (args.reportId === 'rep_2' ? held.then(() => otherRevision) : revision),
      reports_seal: seal(2, '2026-01-03'),
    });
    renderReports();
    const findings = () => screen.getByLabelText('Findings') as HTMLTextAreaElement;
    await waitFor(() => expect(findings().value).toBe('stored findings'));
    fireEvent.change(findings(), { target: { value: 'typed into Study' } });

    fireEvent.click(screen.getAllByTestId('report-row').find((r) => r.textContent!.startsWith('Other'))!);
    await screen.findByTestId('report-reading');
    expect(screen.getByTestId('report-detail').getAttribute('data-report-id')).toBe('rep_2');
    // None of Study's texts under Other's row, and nothing typed goes anywhere.
    expect(findings().value).toBe('');
    fireEvent.change(findings(), { target: { value: 'typed while reading' } });
    fireEvent.click(screen.getByTestId('report-seal'));
    fireEvent.click(screen.getByTestId('report-save'));
    await act(() => new Promise((settled) => setTimeout(settled, 0)));
    expect(ipc.calls.filter((c) => ['reports_seal', 'reports_update'].includes(c.command))).toEqual([]);

    release();
    await waitFor(() => expect(findings().value).toBe('other findings'));
    fireEvent.click(screen.getByTestId('report-seal'));
    await waitFor(() => expect(ipc.calls.some((c) => c.command === 'reports_seal')).toBe(true));
    expect(ipc.calls.filter((c) => c.command === 'reports_seal').map((c) => c.args)).toEqual([{ reportId: 'rep_2', revision: 2, baseDigest: 'digest-other' }]);
    expect(ipc.calls.some((c) => c.command === 'reports_update')).toBe(false);
    // Study keeps what was typed into it.
    expect(screen.getAllByTestId('report-row').find((r) => r.textContent!.startsWith('Study'))!.textContent).toContain('unsaved edits');
  });

  // The report opened by default is the user's: an agent's write that moves another report to
  // the top of the list does not switch the view to it.
  it('keeps the report shown selected when another report moves to the top of the list', async () => {
    let list = [report, other];
    const ipc = fakeBridge({
      reports_list: () => list,
      reports_revision_get: (args: { reportId: string }) => (args.reportId === 'rep_2' ? otherRevision : revision),
    });
    renderReports();
    const findings = () => screen.getByLabelText('Findings') as HTMLTextAreaElement;
    await waitFor(() => expect(findings().value).toBe('stored findings'));
    list = [{ ...other, updatedAt: 'later' }, report];
    const lists = ipc.calls.filter((c) => c.command === 'reports_list').length;
    ipc.deliver('runtime:event', { origin: 'desktop', payload: { schemaVersion: 'v', kind: 'report.updated', source: 'report', payload: { reportId: 'rep_2' } } });
    await waitFor(() => expect(screen.getAllByTestId('report-row')[0].textContent).toMatch(/^Other/));
    expect(ipc.calls.filter((c) => c.command === 'reports_list').length).toBeGreaterThan(lists);
    expect(screen.getByTestId('report-detail').getAttribute('data-report-id')).toBe('rep_1');
    expect(findings().value).toBe('stored findings');
  });
});

it('a draft opened after a seal says it is a draft, and names the revision the seal is of', async () => {
  fakeBridge({
    reports_list: [{ ...report, currentRevision: 3 }], reports_seals_list: [seal(2, '2026-01-02')], reports_revision_get: { ...revision, revision: 3 },
    reports_upload_status: null,
  });
  renderReports();
  await waitFor(() => expect(screen.getByTestId('report-revision').textContent).toBe('revision 3 · draft · 2 blocks · revision 2 sealed sha256:seal2'));
});

it('an approval whose hosted step failed shows the request as it now stands', async () => {
  let status = 'pending';
  fakeBridge({
    reports_list: [report],
    reports_seals_list: [seal(2, '2026-01-02')],
    reports_revision_get: revision,
    reports_upload_status: null,
    reports_visibility_requests: () => [{ requestId: 'rvr_1', reportId: 'rep_1', target: 'private', status }],
    reports_visibility_decide: () => {
      status = 'failed';
      throw { code: 'internal', message: 'share failed', detail: '' };
    },
  });
  renderReports();
  fireEvent.click(await screen.findByText('Approve'));
  await screen.findByText('private · failed');
  expect(screen.queryByText('Approve')).toBeNull();
  // Why it failed stays in the window, whatever reloads come after.
  expect(screen.getByTestId('report-action-failure').textContent).toBe('Not done: share failed');
});

it('a visibility request that failed says why', async () => {
  fakeBridge({
    reports_list: [report],
    reports_seals_list: [seal(2, '2026-01-02')],
    reports_revision_get: revision,
    reports_visibility_requests: [{ requestId: 'rvr_1', reportId: 'rep_1', target: 'public', status: 'failed', error: 'the hosted service refused the slug' }],
  });
  renderReports();
  expect((await screen.findByTestId('report-visibility-request')).textContent).toBe('public · failed: the hosted service refused the slug');
});
