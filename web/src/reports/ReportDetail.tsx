// The selected report: its edit fields and actions (save, seal, archive), the attached traces,
// visibility requests, and its experiments, research log and comments. The user's writes and
// their notices are the window's drafts' (reportDrafts.ts).
import { useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ReportRecord } from '../generated/commands';
import type { Notice, NoticeKind, ReportDrafts } from './reportDrafts';
import { attachedTraces, VISIBILITY_TARGETS, visibilityBlocker, visibilityRequest } from './reportsModel';
import type { EditField, UnsavedEdits } from './unsavedEdits';
import type { Detail, EditActions } from './useReports';

type Guard = <T>(work: Promise<T>) => Promise<T | undefined>;

export interface ReportDetailProps {
  report: ReportRecord;
  detail: Detail;
  edits: UnsavedEdits;
  /** The notices of the user's writes not yet seen, of every report. */
  notices: Notice[];
  drafts: ReportDrafts;
  edit: EditActions;
  guard: Guard;
  reload: () => Promise<void>;
}

/**
 * Runs an action, reloads (a refused one may still have changed what is stored, as an approval
 * whose hosted step failed) and, once it succeeded, empties its input.
 */
function useActions(guard: Guard, reload: () => Promise<void>, initial: Record<string, string>) {
  const [inputs, setInputs] = useState(initial);
  const set = (key: string) => (e: { target: { value: string } }) => setInputs((i) => ({ ...i, [key]: e.target.value }));
  const act = async (work: Promise<unknown>, input?: string) => {
    const done = (await guard(work)) !== undefined;
    if (done && input) setInputs((i) => ({ ...i, [input]: '' }));
    await reload();
  };
  return { inputs, set, act };
}

// What a write refused because the draft changed meanwhile left undone, in the notice's words.
const CHANGED = 'this draft was changed elsewhere (by the agent or another window) after the view read it.';
const SHOWN = 'The view now shows that change and keeps your unsaved edits;';
const REFUSED: Record<Exclude<NoticeKind, 'failed'>, string> = {
  save: `Not saved: ${CHANGED} ${SHOWN} check them and save again.`,
  seal: `Not sealed: ${CHANGED} Your edits were not saved. ${SHOWN} check them and seal again.`,
  sealing: 'Saved, but not sealed: the draft was changed elsewhere (by the agent or another window) after it was saved. The view now shows that change; check it and seal again.',
  sealChanged: `Not sealed: ${CHANGED} The view now shows that change; check it and seal again.`,
  attach: `Trace not attached: ${CHANGED} ${SHOWN} attach the trace again.`,
};
const noticeText = (notice: Notice) => (notice.kind === 'failed' ? `Not done: ${notice.message ?? 'the write failed.'}` : REFUSED[notice.kind]);

export function ReportDetail({ report, detail, edits, notices, drafts, edit, guard, reload }: ReportDetailProps) {
  const { inputs, set, act } = useActions(guard, reload, { traceDigest: '', target: VISIBILITY_TARGETS[0].value, slug: '' });
  const shownNotices = notices.filter((n) => n.reportId === report.id);
  const attachTrace = async () => {
    const digest = inputs.traceDigest.trim();
    if (!digest) return;
    const attached = await drafts.attachTrace(report.id, () => bridge.inventory.resolveTraceProjection(digest, 'rollout-inspector'));
    if (attached) set('traceDigest')({ target: { value: '' } });
  };
  const traces = attachedTraces(detail.revision.blocks);
  const blocker = visibilityBlocker(report, Number(detail.revision.revision), detail.seal);
  const text = (field: EditField) => ({ value: edits.draft[field], onChange: (e: { target: { value: string } }) => edit.type(field, e.target.value) });
  return (
    <section className="panel report-detail" data-testid="report-detail" data-report-id={report.id} data-edit-digest={detail.revision.editDigest ?? ''}>
      <input aria-label="Title" {...text('title')} data-testid="report-title" />
      <FieldConflict field="title" label="Title" edits={edits} edit={edit} />
      <textarea aria-label="Summary" {...text('summary')} data-testid="report-summary" />
      <FieldConflict field="summary" label="Summary" edits={edits} edit={edit} />
      <label>
        Findings
        <textarea {...text('findings')} data-testid="report-findings" />
      </label>
      <FieldConflict field="findings" label="Findings" edits={edits} edit={edit} />
      <label>
        Methods
        <textarea {...text('methods')} data-testid="report-methods" />
      </label>
      <FieldConflict field="methods" label="Methods" edits={edits} edit={edit} />
      {shownNotices.length > 0 && (
        <div className="error" role="alert" data-testid="report-conflict">
          {shownNotices.map((notice) => (
            <p key={notice.id} data-testid={`report-notice-${notice.kind}`}>
              {noticeText(notice)} <button onClick={() => drafts.dismiss(notice.id)}>Dismiss</button>
            </p>
          ))}
        </div>
      )}
      <div className="actions">
        <button onClick={() => void drafts.save(report.id)} data-testid="report-save">
          Save
        </button>
        <button onClick={() => void drafts.seal(report.id)}>Seal</button>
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
      {blocker ? (
        <p className="muted" data-testid="report-visibility-blocked">
          {blocker}
        </p>
      ) : (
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

/**
 * What a reload found under a field the user has changed: the stored text beside the user's, or
 * the block gone; the user's text stays in the field either way and Save stores it.
 */
function FieldConflict({ field, label, edits, edit }: { field: EditField; label: string; edits: UnsavedEdits; edit: EditActions }) {
  const conflict = edits.conflicts[field];
  if (!conflict) return null;
  if (conflict.kind === 'removed') {
    return (
      <div className="error" role="alert" data-testid={`report-conflict-${field}`}>
        The {label} block was removed elsewhere (by the agent or another window) while you were editing it. Your text stays in the
        field, and Save puts the block back with it.
        <button onClick={() => edit.takeStored(field)}>Discard my text</button>
      </div>
    );
  }
  return (
    <div className="error" role="alert" data-testid={`report-conflict-${field}`}>
      {label} was changed elsewhere (by the agent or another window) while you were editing it. Your text stays in the field, and
      Save stores it; the stored text is {conflict.stored ? 'this:' : 'empty.'}
      {conflict.stored && <pre data-testid={`report-stored-${field}`}>{conflict.stored}</pre>}
      <button onClick={() => edit.takeStored(field)}>Use the stored text</button>
    </div>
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
