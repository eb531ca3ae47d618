// The Reports view: every report (archived ones too) with its seals, and the selected report's
// latest revision, experiments, research log, visibility requests and comments. It reloads on
// every "report." event.
import { useCallback, useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type {
  ExperimentRecord,
  ReportComment,
  ReportRecord,
  ReportRevision,
  ReportSeal,
  ReportSealBundle,
  ReportUpload,
  ReportVisibilityRequest,
  ResearchLogEntry,
} from '../generated/commands';
import { ErrorLine, Latest, useGuard, useRuntimeEvents, WindowedList } from '../page2/shared';
import { attachedTraces, blocksWithEdits, blocksWithTrace, latestSeal, reloadsReports, sectionMarkdown, selectedReport, visibilityRequest } from './reportsModel';

interface Detail {
  revision: ReportRevision;
  experiments: ExperimentRecord[];
  log: ResearchLogEntry[];
  requests: ReportVisibilityRequest[];
  comments: ReportComment[];
  upload: ReportUpload | null;
  seal: ReportSeal | null;
}

export function ReportsView() {
  const [search, setSearch] = useState('');
  const [reports, setReports] = useState<ReportRecord[]>([]);
  const [seals, setSeals] = useState<ReportSeal[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [detail, setDetail] = useState<Detail | null>(null);
  const [draft, setDraft] = useState({ title: '', summary: '', findings: '', methods: '' });
  const [inputs, setInputs] = useState({ comment: '', experiment: '', log: '', traceDigest: '', target: 'unlisted', slug: '', shared: '' });
  const [opened, setOpened] = useState<ReportSealBundle | null>(null);
  const [error, guard] = useGuard();
  const latest = useRef(new Latest());
  // What the edit fields were filled from: a reload for any other event keeps what the user is
  // typing; another report, another revision or a stored text that changed fills them again.
  const draftOf = useRef<string | null>(null);

  const reload = useCallback(async () => {
    const ticket = latest.current.next();
    const loaded = await guard(
      Promise.all([bridge.reports.list({ status: null, search: search || null, limit: null, includeArchived: true }), bridge.reports.listSeals(null)]),
    );
    if (!loaded || !latest.current.isCurrent(ticket)) return;
    const [list, allSeals] = loaded;
    setReports(list);
    setSeals(allSeals);
    const report = selectedReport(list, selectedId);
    if (!report) {
      setDetail(null);
      return;
    }
    const first = await guard(
      Promise.all([
        bridge.reports.getRevision(report.id, null),
        bridge.reports.listExperiments(report.id),
        bridge.reports.listLog(report.id),
        bridge.reports.listVisibilityRequests(report.id),
      ]),
    );
    if (!first || !latest.current.isCurrent(ticket)) return;
    const [revision, experiments, log, requests] = first;
    const seal = latestSeal(allSeals, report.id);
    const [comments, upload] = await Promise.all([
      guard(bridge.reports.listComments(report.id, Number(revision.revision))),
      seal ? bridge.reports.uploadStatus(seal.receiptDigest).catch(() => null) : Promise.resolve(null),
    ]);
    if (!latest.current.isCurrent(ticket)) return;
    setDetail({ revision, experiments, log, requests, comments: comments ?? [], upload, seal });
    const stored = {
      title: revision.title,
      summary: revision.summary ?? '',
      findings: sectionMarkdown(revision.blocks, 'findings'),
      methods: sectionMarkdown(revision.blocks, 'methods'),
    };
    const key = JSON.stringify([report.id, String(revision.revision), stored]);
    if (draftOf.current === key) return;
    draftOf.current = key;
    setDraft(stored);
  }, [guard, search, selectedId]);

  useEffect(() => {
    void reload();
  }, [reload]);

  useRuntimeEvents((event) => {
    if (reloadsReports(event)) void reload();
  });

  const report = selectedReport(reports, selectedId);
  const set = (key: keyof typeof inputs) => (e: { target: { value: string } }) => setInputs((i) => ({ ...i, [key]: e.target.value }));

  const save = async () => {
    if (!report || !detail) return null;
    return guard(
      bridge.reports.update(report.id, {
        expectedRevision: detail.revision.revision,
        title: draft.title,
        summary: draft.summary,
        authors: null,
        projectRef: null,
        blocks: blocksWithEdits(detail.revision.blocks, { findings: draft.findings, methods: draft.methods }),
        sources: null,
        claims: null,
        limitations: null,
      }),
    );
  };

  // Runs an action, empties the input it came from once it succeeded, and reloads.
  const act = async (work: Promise<unknown>, input?: keyof typeof inputs) => {
    if ((await guard(work)) === undefined) return;
    if (input) setInputs((i) => ({ ...i, [input]: '' }));
    await reload();
  };

  const create = async () => {
    const created = await guard(
      bridge.reports.create({ title: 'Untitled report', summary: null, authors: null, projectRef: null, id: null, createdBy: null, blocks: null }),
    );
    if (created) setSelectedId(created.id);
    await reload();
  };

  const seal = async () => {
    const saved = await save();
    if (!saved || !report) return;
    const sealed = await guard(bridge.reports.seal(report.id, Number(saved.currentRevision)));
    if (sealed) await guard(bridge.reports.getSeal(sealed.receiptDigest));
    await reload();
  };

  const attachTrace = async () => {
    if (!report || !detail || !inputs.traceDigest.trim()) return;
    const projection = await guard(bridge.inventory.resolveTraceProjection(inputs.traceDigest.trim(), 'rollout-inspector'));
    if (!projection) return;
    await act(
      bridge.reports.update(report.id, {
        expectedRevision: detail.revision.revision,
        title: null,
        summary: null,
        authors: null,
        projectRef: null,
        blocks: blocksWithTrace(detail.revision.blocks, projection),
        sources: null,
        claims: null,
        limitations: null,
      }),
      'traceDigest',
    );
  };

  return (
    <div className="reports-view" data-testid="reports-view">
      <ErrorLine error={error} />
      <div className="reports-columns">
        <section className="panel">
          <input placeholder="Search reports" value={search} onChange={(e) => setSearch(e.target.value)} />
          <button onClick={() => void create()} data-testid="report-create">
            New report
          </button>
          <WindowedList
            testId="report-list"
            items={reports}
            render={(r) => (
              <button className={`row-button${r.id === report?.id ? ' active' : ''}`} onClick={() => setSelectedId(r.id)} data-testid="report-row">
                {r.title} · {r.status}
                {r.archivedAt ? ' · archived' : ''}
              </button>
            )}
          />
          <p className="muted">{seals.length} seals</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void guard(bridge.reports.openShared(inputs.shared)).then((bundle) => {
                if (!bundle) return;
                setOpened(bundle);
                setInputs((i) => ({ ...i, shared: '' }));
                void reload();
              });
            }}
          >
            <input placeholder="Shared report URL" value={inputs.shared} onChange={set('shared')} />
            <button type="submit">Open shared</button>
          </form>
          {opened && (
            <p className="muted" data-testid="report-opened-shared">
              Opened shared report {opened.seal.reportId} revision {String(opened.seal.reportRevision)} · seal {opened.seal.receiptDigest.slice(0, 19)}
            </p>
          )}
        </section>
        {report && detail && (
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
            {attachedTraces(detail.revision.blocks).length > 0 && (
              <ul className="muted" data-testid="report-traces">
                {attachedTraces(detail.revision.blocks).map((t) => (
                  <li key={t.traceDigest}>
                    Trace {t.label ?? ''} {t.traceDigest}
                  </li>
                ))}
              </ul>
            )}
            {detail.seal && (
              <div className="inline-form">
                <select value={inputs.target} onChange={set('target')}>
                  <option value="unlisted">Unlisted</option>
                  <option value="public">Public</option>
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
          </section>
        )}
      </div>
    </div>
  );
}
