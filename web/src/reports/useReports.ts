// The Reports view's data: every report with its seals, and the selected report's detail. Loads
// overlap (a reload per "report." event), so only the newest one's answer is applied.
import { useCallback, useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ExperimentRecord, ReportComment, ReportRecord, ReportRevision, ReportSeal, ReportUpload, ReportVisibilityRequest, ResearchLogEntry } from '../generated/commands';
import { Latest } from '../page/latest';
import { useGuard } from '../view/common';
import { useRuntimeEvents } from '../view/pageEvents';
import { latestSeal, reloadsReports, sectionMarkdown, selectedReport } from './reportsModel';

export interface Detail {
  revision: ReportRevision;
  experiments: ExperimentRecord[];
  log: ResearchLogEntry[];
  requests: ReportVisibilityRequest[];
  comments: ReportComment[];
  upload: ReportUpload | null;
  seal: ReportSeal | null;
}

export interface Draft {
  title: string;
  summary: string;
  findings: string;
  methods: string;
}

export function useReports(search: string) {
  const [reports, setReports] = useState<ReportRecord[]>([]);
  const [seals, setSeals] = useState<ReportSeal[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [detail, setDetail] = useState<Detail | null>(null);
  const [draft, setDraft] = useState<Draft>({ title: '', summary: '', findings: '', methods: '' });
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

  return { reports, seals, report: selectedReport(reports, selectedId), setSelectedId, detail, draft, setDraft, error, guard, reload };
}
