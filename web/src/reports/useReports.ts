// The Reports view's data: every report with its seals and the selected report's detail, read
// while the view is open; the edits typed into the reports, the report open and the user's
// writes live in the window's drafts (reportDrafts.ts), so that leaving the view keeps them.
// "report." events reload it coalesced (one load in flight, a few a second, each answer used);
// another search or selection drops the answer in flight. Each answer meets the unsaved edits by
// the rules of unsavedEdits.ts. The report shown stays selected (the first one, when the user
// picked none, is picked for them once shown), so a write that moves another report to the top
// of the list never switches the view; its detail is given only once its own draft was read.
import { useEffect, useMemo, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ExperimentRecord, ReportComment, ReportRecord, ReportRevision, ReportSeal, ReportUpload, ReportVisibilityRequest, ResearchLogEntry } from '../generated/commands';
import { useGuard } from '../view/common';
import { useRuntimeEvents } from '../view/pageEvents';
import { useCoalescedReload } from '../view/useCoalescedReload';
import { useReportDrafts } from './reportDrafts';
import { latestSeal, reloadsReports, selectedReport } from './reportsModel';
import type { EditField } from './unsavedEdits';

export interface Detail {
  revision: ReportRevision;
  experiments: ExperimentRecord[];
  log: ResearchLogEntry[];
  requests: ReportVisibilityRequest[];
  comments: ReportComment[];
  upload: ReportUpload | null;
  seal: ReportSeal | null;
}

/** What the edit fields do: take a typed text, give a field back its stored text. */
export interface EditActions {
  type: (field: EditField, text: string) => void;
  takeStored: (field: EditField) => void;
}

export function useReports(search: string) {
  const { drafts, state } = useReportDrafts();
  const selectedId = state.selectedId;
  const [reports, setReports] = useState<ReportRecord[]>([]);
  const [seals, setSeals] = useState<ReportSeal[]>([]);
  const [detail, setDetail] = useState<Detail | null>(null);
  const [error, guard] = useGuard();

  const reloads = useCoalescedReload(async (wanted) => {
    const loaded = await guard(
      Promise.all([bridge.reports.list({ status: null, search: search || null, limit: null, includeArchived: true }), bridge.reports.listSeals(null)]),
    );
    if (!loaded || !wanted()) return;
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
    if (!first || !wanted()) return;
    const [revision, experiments, log, requests] = first;
    const seal = latestSeal(allSeals, report.id);
    const [comments, upload] = await Promise.all([
      guard(bridge.reports.listComments(report.id, Number(revision.revision))),
      seal ? bridge.reports.uploadStatus(seal.receiptDigest).catch(() => null) : Promise.resolve(null),
    ]);
    if (!wanted()) return;
    setDetail({ revision, experiments, log, requests, comments: comments ?? [], upload, seal });
    drafts.read(report.id, revision);
    if (selectedId !== report.id) drafts.select(report.id);
  }, [search, selectedId]);
  const reload = reloads.request;

  // The drafts' writes read the view again while it is open.
  useEffect(() => {
    drafts.attach(reloads);
    return () => drafts.attach(null);
  }, [drafts, reloads]);

  const edit = useMemo<EditActions>(
    () => ({ type: (field, text) => drafts.type(field, text), takeStored: (field) => drafts.takeStored(field) }),
    [drafts],
  );

  useRuntimeEvents((event) => {
    if (reloadsReports(event)) void reload();
  });

  const setSelectedId = (id: string | null) => drafts.select(id);
  const report = selectedReport(reports, selectedId);
  // Another report's detail, or fields holding another report's texts, are never shown for this one.
  const shown = report && detail && detail.revision.reportId === report.id && state.edits.reportId === report.id ? detail : null;
  return { reports, seals, report, setSelectedId, detail: shown, drafts, edits: state.edits, notices: state.notices, edit, error, guard, reload };
}
