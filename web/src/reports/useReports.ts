// The Reports view's data: every report with its seals, the selected report's detail and the
// edits typed into it. "report." events reload it coalesced (one load in flight, a few a second,
// each answer used); another search or selection drops the answer in flight. Each answer meets
// the unsaved edits by the rules of unsavedEdits.ts.
import { useMemo, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ExperimentRecord, ReportComment, ReportRecord, ReportRevision, ReportSeal, ReportUpload, ReportVisibilityRequest, ResearchLogEntry } from '../generated/commands';
import { useGuard } from '../view/common';
import { useRuntimeEvents } from '../view/pageEvents';
import { useCoalescedReload } from '../view/useCoalescedReload';
import { latestSeal, reloadsReports, selectedReport } from './reportsModel';
import { mergeStored, NO_EDITS, savedAs, takeStored, typed, type EditField, type Texts, type UnsavedEdits } from './unsavedEdits';

export interface Detail {
  revision: ReportRevision;
  experiments: ExperimentRecord[];
  log: ResearchLogEntry[];
  requests: ReportVisibilityRequest[];
  comments: ReportComment[];
  upload: ReportUpload | null;
  seal: ReportSeal | null;
}

/** What the edit fields do: take a typed text, give a field back its stored text, mark texts saved. */
export interface EditActions {
  type: (field: EditField, text: string) => void;
  takeStored: (field: EditField) => void;
  /** Marks the texts saved and reads the saved draft again; settles once it has been read. */
  saved: (sent: Texts) => Promise<void>;
}

export function useReports(search: string) {
  const [reports, setReports] = useState<ReportRecord[]>([]);
  const [seals, setSeals] = useState<ReportSeal[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [detail, setDetail] = useState<Detail | null>(null);
  const [edits, setEdits] = useState<UnsavedEdits>(NO_EDITS);
  const [error, guard] = useGuard();
  // The detail as last loaded, for writes that follow another before the view has drawn it.
  const loadedDetail = useRef<Detail | null>(null);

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
      loadedDetail.current = null;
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
    loadedDetail.current = { revision, experiments, log, requests, comments: comments ?? [], upload, seal };
    setDetail(loadedDetail.current);
    setEdits((current) => mergeStored(current, report.id, revision));
  }, [search, selectedId]);
  const reload = reloads.request;

  const edit = useMemo<EditActions>(
    () => ({
      type: (field: EditField, text: string) => setEdits((current) => typed(current, field, text)),
      takeStored: (field: EditField) => setEdits((current) => takeStored(current, field)),
      // A load that began before the save may answer with the texts from before it; it is dropped,
      // so it cannot fill the saved fields with the older texts. The caller reloads.
      saved: (sent: Texts) => {
        const read = reloads.restart();
        setEdits((current) => savedAs(current, sent));
        return read;
      },
    }),
    [reloads],
  );

  useRuntimeEvents((event) => {
    if (reloadsReports(event)) void reload();
  });

  const currentDetail = useMemo(() => () => loadedDetail.current, []);
  return { reports, seals, report: selectedReport(reports, selectedId), setSelectedId, detail, currentDetail, edits, edit, error, guard, reload };
}
