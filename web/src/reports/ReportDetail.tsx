// The selected report: its edit fields and actions (save, seal, archive), the attached traces,
// visibility requests, and its experiments, research log and comments.
import { useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ReportRecord } from '../generated/commands';
import { attachedTraces, blocksWithEdits, blocksWithTrace, isRevisionConflict, VISIBILITY_TARGETS, visibilityRequest } from './reportsModel';
import type { Detail, Draft } from './useReports';

type Guard = <T>(work: Promise<T>) => Promise<T | undefined>;

export interface ReportDetailProps {
  report: ReportRecord;
  detail: Detail;
  draft: Draft;
  setDraft: (draft: Draft) => void;
  guard: Guard;
  reload: () => Promise<void>;
}

/** Runs an action and, once it succeeded, empties its input and reloads. */
function useActions(guard: Guard, reload: () => Promise<void>, initial: Record<string, string>) {
  const [inputs, setInputs] = useState(initial);
  const set = (key: string) => (e: { target: { value: string } }) => setInputs((i) => ({ ...i, [key]: e.target.value }));
  const act = async (work: Promise<unknown>, input?: string) => {
    if ((await guard(work)) === undefined) return;
    if (input) setInputs((i) => ({ ...i, [input]: '' }));
    await reload();
  };
  return { inputs, set, act };
}

export function ReportDetail({ report, detail, draft, setDraft, guard, reload }: ReportDetailProps) {
  const { inputs, set, act } = useActions(guard, reload, { traceDigest: '', target: VISIBILITY_TARGETS[0].value, slug: '' });
  const [conflict, setConflict] = useState(false);
  // Every write names the draft it was made from (its edit digest). When the draft changed since
  // it was read (the agent's tools, another window) the registry refuses the write; the view then
  // says so and reloads the draft with that change, keeping the edit fields, to be saved again.
  const write = async (blocks: Detail['revision']['blocks'], edits: { title: string | null; summary: string | null }) => {
    const request = {
      expectedRevision: detail.revision.revision, ...edits, authors: null, projectRef: null, blocks,
      sources: null, claims: null, limitations: null, baseDigest: detail.revision.editDigest ?? null,
    };
    try {
      const saved = await bridge.reports.update(report.id, request);
      setConflict(false);
      return guard(Promise.resolve(saved));
    } catch (error) {
      if (!isRevisionConflict(error)) return guard(Promise.reject(error));
      setConflict(true);
      await reload();
      return undefined;
    }
  };
  const save = () => write(blocksWithEdits(detail.revision.blocks, { findings: draft.findings, methods: draft.methods }), { title: draft.title, summary: draft.summary });
  const seal = async () => {
    const saved = await save();
    if (!saved) return;
    const sealed = await guard(bridge.reports.seal(report.id, Number(saved.currentRevision)));
    if (sealed) await guard(bridge.reports.getSeal(sealed.receiptDigest));
    await reload();
  };
  const attachTrace = async () => {
    if (!inputs.traceDigest.trim()) return;
    const projection = await guard(bridge.inventory.resolveTraceProjection(inputs.traceDigest.trim(), 'rollout-inspector'));
    if (!projection) return;
    const saved = await write(blocksWithTrace(detail.revision.blocks, projection), { title: null, summary: null });
    if (saved) await act(Promise.resolve(saved), 'traceDigest');
  };
  const traces = attachedTraces(detail.revision.blocks);
  return (
    <section className="panel report-detail" data-testid="report-detail">
      <input aria-label="Title" value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
      <textarea aria-label="Summary" value={draft.summary} onChange={(e) => setDraft({ ...draft, summary: e.target.value })} />
      <label>
        Findings
        <textarea value={draft.findings} onChange={(e) => setDraft({ ...draft, findings: e.target.value })} data-testid="report-findings" />
      </label>
      <label>
        Methods
        <textarea value={draft.methods} onChange={(e) => setDraft({ ...draft, methods: e.target.value })} />
      </label>
      {conflict && (
        <p className="error" role="alert" data-testid="report-conflict">
          This draft was changed elsewhere (by the agent or another window) since it was opened. It has been reloaded with that
          change; check your edits and save again.
        </p>
      )}
      <div className="actions">
        <button onClick={async () => (await save()) && (await reload())} data-testid="report-save">
          Save
        </button>
        <button onClick={() => void seal()}>Seal</button>
        <button onClick={() => void act(report.archivedAt ? bridge.reports.restore(report.id) : bridge.reports.archive(report.id))}>
          {report.archivedAt ? 'Restore' : 'Archive'}
        </button>
      </div>
      <p className="muted" data-testid="report-revision">
        revision {String(detail.revision.revision)} · {detail.revision.blocks.length} blocks
        {detail.seal ? ` · sealed ${detail.seal.receiptDigest.slice(0, 19)}` : ''}
        {detail.upload ? ` · upload ${detail.upload.state}` : ''}
      </p>
      <div className="inline-form">
        <input placeholder="sha256:… trace digest" value={inputs.traceDigest} onChange={set('traceDigest')} data-testid="report-trace-digest" />
        <button onClick={() => void attachTrace()} data-testid="report-attach-trace">
          Attach trace
        </button>
      </div>
      {traces.length > 0 && (
        <ul className="muted" data-testid="report-traces">
          {traces.map((t) => (
            <li key={t.traceDigest}>
              Trace {t.label ?? ''} {t.traceDigest}
            </li>
          ))}
        </ul>
      )}
      {detail.seal && (
        <div className="inline-form">
          <select value={inputs.target} onChange={set('target')} aria-label="Visibility">
            {VISIBILITY_TARGETS.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
          {inputs.target === 'public' && <input placeholder="slug" value={inputs.slug} onChange={set('slug')} />}
          <button onClick={() => void act(bridge.reports.requestVisibility(report.id, visibilityRequest(detail.seal!.receiptDigest, inputs.target, inputs.slug)))}>
            Request visibility
          </button>
        </div>
      )}
      <ul>
        {detail.requests.map((r) => (
          <li key={r.requestId}>
            {r.target} · {r.status}
            {r.status === 'pending' && (
              <>
                <button onClick={() => void act(bridge.reports.decideVisibility(r.requestId, true))}>Approve</button>
                <button onClick={() => void act(bridge.reports.decideVisibility(r.requestId, false))}>Decline</button>
              </>
            )}
          </li>
        ))}
      </ul>
      <ReportRecords report={report} detail={detail} guard={guard} reload={reload} />
    </section>
  );
}

/** The report's experiments, research log and comments, each with its input. */
function ReportRecords({ report, detail, guard, reload }: Pick<ReportDetailProps, 'report' | 'detail' | 'guard' | 'reload'>) {
  const { inputs, set, act } = useActions(guard, reload, { experiment: '', log: '', comment: '' });
  return (
    <>
      <h3>Experiments</h3>
      <ul>
        {detail.experiments.map((x) => (
          <li key={x.experimentId}>
            {x.title} · {x.status}
          </li>
        ))}
      </ul>
      <div className="inline-form">
        <input placeholder="Experiment title" value={inputs.experiment} onChange={set('experiment')} />
        <button
          onClick={() =>
            inputs.experiment.trim() &&
            void act(
              bridge.reports.upsertExperiment(report.id, {
                experimentId: null, title: inputs.experiment, hypothesis: null, status: 'planned', protocolDigest: null,
                arms: [], runs: [], results: [], evaluatorRefs: null, traceCollectionRefs: null, claimRefs: null,
                researchLogRefs: null, limitations: null, createdBy: null,
              }),
              'experiment',
            )
          }
        >
          Add experiment
        </button>
      </div>
      <h3>Research log</h3>
      <ul>
        {detail.log.map((l) => (
          <li key={l.entryId}>
            {l.title}: {l.body}
          </li>
        ))}
      </ul>
      <div className="inline-form">
        <input placeholder="Observation" value={inputs.log} onChange={set('log')} />
        <button
          onClick={() =>
            inputs.log.trim() &&
            void act(
              bridge.reports.appendLog(report.id, {
                occurredAt: null, author: null, actorKind: 'human', entryKind: 'observation', title: inputs.log.slice(0, 80),
                body: inputs.log, tags: null, links: null, claimEffect: null, supersedesEntryId: null,
              }),
              'log',
            )
          }
        >
          Log
        </button>
      </div>
      <h3>Comments</h3>
      <ul>
        {detail.comments.map((c) => (
          <li key={c.commentId}>{c.body}</li>
        ))}
      </ul>
      <div className="inline-form">
        <input placeholder="Comment" value={inputs.comment} onChange={set('comment')} />
        <button
          onClick={() =>
            inputs.comment.trim() &&
            void act(
              bridge.reports.createComment(report.id, Number(detail.revision.revision), {
                body: inputs.comment, anchor: null, authorId: null, receiptDigest: detail.seal?.receiptDigest ?? null, publicationId: null,
              }),
              'comment',
            )
          }
        >
          Comment
        </button>
      </div>
    </>
  );
}
