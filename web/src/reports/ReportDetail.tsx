// The selected report: its edit fields and actions (save, seal, archive), the attached traces,
// visibility requests, and its experiments, research log and comments. The user's writes and
// their notices are the window's drafts' (reportDrafts.ts), and so is every text typed into the
// report's one-line inputs, kept for that report. Until the report's own draft is read the
// fields are empty and nothing can be saved or sealed.
import { useState } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { ReportRecord } from '../generated/commands';
import { textSlot, useDraft, type DraftSlot } from '../page/drafts';
import type { Notice, NoticeKind, ReportDrafts } from './reportDrafts';
import { attachedTraces, VISIBILITY_TARGETS, visibilityBlocker, visibilityRequest } from './reportsModel';
import { hasUnsaved, NO_EDITS, type EditField, type UnsavedEdits } from './unsavedEdits';
import type { Detail, EditActions } from './useReports';

export interface ReportDetailProps {
  report: ReportRecord;
  /** Null while the report's draft is being read. */
  detail: Detail | null;
  edits: UnsavedEdits;
  /** The notices of the user's writes not yet seen, of every report. */
  notices: Notice[];
  drafts: ReportDrafts;
  edit: EditActions;
  reload: () => Promise<void>;
}

/** The report's one-line inputs, by name, with what the user would lose in each. */
const INPUTS = {
  traceDigest: 'A trace digest typed in Reports',
  slug: 'A visibility slug typed in Reports',
  experiment: 'An experiment title typed in Reports',
  log: 'An observation typed in Reports',
  comment: 'A comment typed in Reports',
} as const;
type InputName = keyof typeof INPUTS;

const inputSlot = (reportId: string, name: InputName) => textSlot(`report:${reportId}:${name}`, INPUTS[name]);
// The visibility asked for is a choice, not text to lose; it is kept beside the slug it goes with.
const targetSlot = (reportId: string): DraftSlot<string> => ({
  key: `report:${reportId}:target`, empty: VISIBILITY_TARGETS[0].value, unsaved: () => false, label: '',
});

/**
 * One input of the report, kept in the window's drafts: its value, its change handler, and its
 * clear once the text `sent` went through, which empties it only while it still holds that text
 * (what was typed after the click stays).
 */
function useInput(reportId: string, name: InputName) {
  const [value, set] = useDraft(inputSlot(reportId, name));
  return {
    value,
    onChange: (e: { target: { value: string } }) => set(e.target.value),
    clear: (sent: string) => set((typed) => (typed === sent ? '' : typed)),
  };
}

/**
 * Runs an action, reloads (a refused one may still have changed what is stored, as an approval
 * whose hosted step failed) and, once it succeeded, empties its input of the text it sent. A
 * failure stays shown until the next action, whatever the reloads.
 */
function useActions(reload: () => Promise<void>) {
  const [failure, setFailure] = useState<unknown>(null);
  const act = async (work: Promise<unknown>, input?: SentInput) => {
    const sent = input?.value;
    setFailure(null);
    try {
      await work;
      if (sent !== undefined) input?.clear(sent);
    } catch (error) {
      setFailure(error);
    }
    await reload();
  };
  return { act, failure };
}

function ActionFailure({ failure }: { failure: unknown }) {
  if (failure === null) return null;
  return (
    <p className="error" role="alert" data-testid="report-action-failure">
      Not done: {errorText(failure)}
    </p>
  );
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

export function ReportDetail({ report, detail, edits: shownEdits, notices, drafts, edit, reload }: ReportDetailProps) {
  const { act, failure } = useActions(reload);
  const traceDigest = useInput(report.id, 'traceDigest');
  const slug = useInput(report.id, 'slug');
  const [target, setTarget] = useDraft(targetSlot(report.id));
  const shownNotices = notices.filter((n) => n.reportId === report.id);
  const read = detail !== null;
  // Before its draft is read the fields hold none of another report's texts or conflicts.
  const edits = read ? shownEdits : NO_EDITS;
  const attachTrace = async () => {
    const typed = traceDigest.value;
    const digest = typed.trim();
    if (!digest) return;
    const attached = await drafts.attachTrace(report.id, () => bridge.inventory.resolveTraceProjection(digest, 'rollout-inspector'));
    if (attached) traceDigest.clear(typed);
  };
  const text = (field: EditField) => ({
    value: edits.draft[field],
    readOnly: !read,
    onChange: (e: { target: { value: string } }) => read && edit.type(field, e.target.value),
  });
  return (
    <section className="panel report-detail" data-testid="report-detail" data-report-id={report.id} data-edit-digest={detail?.revision.editDigest ?? ''}>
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
        <button onClick={() => void drafts.save(report.id)} disabled={!read} data-testid="report-save">
          Save
        </button>
        <button onClick={() => void drafts.seal(report.id)} disabled={!read} data-testid="report-seal">
          Seal
        </button>
        <button onClick={() => void act(report.archivedAt ? bridge.reports.restore(report.id) : bridge.reports.archive(report.id))}>
          {report.archivedAt ? 'Restore' : 'Archive'}
        </button>
      </div>
      <ActionFailure failure={failure} />
      {!detail ? (
        <p className="muted" data-testid="report-reading">
          Reading {report.title}…
        </p>
      ) : (
        <>
          <p className="muted" data-testid="report-revision">
            {revisionLine(detail, hasUnsaved(edits))}
          </p>
          <div className="inline-form">
            <input placeholder="sha256:… trace digest" value={traceDigest.value} onChange={traceDigest.onChange} data-testid="report-trace-digest" />
            <button onClick={() => void attachTrace()} data-testid="report-attach-trace">
              Attach trace
            </button>
          </div>
          <Traces detail={detail} />
          <Visibility report={report} detail={detail} target={target} setTarget={setTarget} slug={slug} act={act} />
          <ReportRecords report={report} detail={detail} act={act} />
        </>
      )}
    </section>
  );
}

/**
 * The revision shown, what it is (a draft or sealed) and its newest seal: a draft opened after a
 * seal names the revision that seal is of.
 */
function revisionLine(detail: Detail, unsaved: boolean): string {
  const number = String(detail.revision.revision);
  const seal = detail.seal;
  const sealedHere = seal !== null && String(seal.reportRevision) === number;
  const parts = [`revision ${number} · ${sealedHere ? 'sealed' : 'draft'}`, `${detail.revision.blocks.length} blocks`];
  if (seal) parts.push(`${sealedHere ? 'sealed' : `revision ${String(seal.reportRevision)} sealed`} ${seal.receiptDigest.slice(0, 19)}`);
  if (detail.upload) parts.push(`upload ${detail.upload.state}`);
  if (unsaved) parts.push('unsaved edits');
  return parts.join(' · ');
}

function Traces({ detail }: { detail: Detail }) {
  const traces = attachedTraces(detail.revision.blocks);
  if (traces.length === 0) return null;
  return (
    <ul className="muted" data-testid="report-traces">
      {traces.map((t) => (
        <li key={t.traceDigest}>
          Trace {t.label ?? ''} {t.traceDigest}
        </li>
      ))}
    </ul>
  );
}

/** An input an action sends: the text it holds, and its clear of that text. */
type SentInput = { value: string; clear: (sent: string) => void };
type Act = (work: Promise<unknown>, input?: SentInput) => Promise<void>;

/** Asking for the seal's visibility, and the requests asked for, with why one failed. */
function Visibility({ report, detail, target, setTarget, slug, act }: {
  report: ReportRecord; detail: Detail; target: string; setTarget: (target: string) => void;
  slug: ReturnType<typeof useInput>; act: Act;
}) {
  const blocker = visibilityBlocker(report, Number(detail.revision.revision), detail.seal);
  return (
    <>
      {blocker ? (
        <p className="muted" data-testid="report-visibility-blocked">
          {blocker}
        </p>
      ) : (
        <div className="inline-form">
          <select value={target} onChange={(e) => setTarget(e.target.value)} aria-label="Visibility">
            {VISIBILITY_TARGETS.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
          {target === 'public' && <input placeholder="slug" value={slug.value} onChange={slug.onChange} />}
          <button onClick={() => void act(bridge.reports.requestVisibility(report.id, visibilityRequest(detail.seal!.receiptDigest, target, slug.value)), slug)}>
            Request visibility
          </button>
        </div>
      )}
      <ul>
        {detail.requests.map((r) => (
          <li key={r.requestId} data-testid="report-visibility-request">
            {r.target} · {r.status}
            {r.status === 'failed' && r.error ? `: ${r.error}` : ''}
            {r.status === 'pending' && (
              <>
                <button onClick={() => void act(bridge.reports.decideVisibility(r.requestId, true))}>Approve</button>
                <button onClick={() => void act(bridge.reports.decideVisibility(r.requestId, false))}>Decline</button>
              </>
            )}
          </li>
        ))}
      </ul>
    </>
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
function ReportRecords({ report, detail, act }: { report: ReportRecord; detail: Detail; act: Act }) {
  const experiment = useInput(report.id, 'experiment');
  const log = useInput(report.id, 'log');
  const comment = useInput(report.id, 'comment');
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
        <input placeholder="Experiment title" value={experiment.value} onChange={experiment.onChange} />
        <button
          onClick={() =>
            experiment.value.trim() &&
            void act(
              bridge.reports.upsertExperiment(report.id, {
                experimentId: null, title: experiment.value, hypothesis: null, status: 'planned', protocolDigest: null,
                arms: [], runs: [], results: [], evaluatorRefs: null, traceCollectionRefs: null, claimRefs: null,
                researchLogRefs: null, limitations: null, createdBy: null,
              }),
              experiment,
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
        <input placeholder="Observation" value={log.value} onChange={log.onChange} />
        <button
          onClick={() =>
            log.value.trim() &&
            void act(
              bridge.reports.appendLog(report.id, {
                occurredAt: null, author: null, actorKind: 'human', entryKind: 'observation', title: log.value.slice(0, 80),
                body: log.value, tags: null, links: null, claimEffect: null, supersedesEntryId: null,
              }),
              log,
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
        <input placeholder="Comment" value={comment.value} onChange={comment.onChange} />
        <button
          onClick={() =>
            comment.value.trim() &&
            void act(
              bridge.reports.createComment(report.id, Number(detail.revision.revision), {
                body: comment.value, anchor: null, authorId: null, receiptDigest: detail.seal?.receiptDigest ?? null, publicationId: null,
              }),
              comment,
            )
          }
        >
          Comment
        </button>
      </div>
    </>
  );
}
