// The Reports view: every report (archived ones too) with its seals, and the selected report's
// latest revision, experiments, research log, visibility requests and comments. It reloads on
// every "report." event. A report with unsaved edits keeps them, marked in the list, and so does
// the view: the texts, the shared URL typed included, live as long as the window.
import { useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ReportSealBundle } from '../generated/commands';
import { textSlot, useDraft } from '../page/drafts';
import { ErrorLine } from '../view/common';
import { WindowedList } from '../view/WindowedList';
import { ReportDetail } from './ReportDetail';
import { hasUnsaved } from './unsavedEdits';
import { useReports } from './useReports';

const SHARED_URL = textSlot('reports:shared-url', 'A shared report URL typed in Reports');

export function ReportsView() {
  const [search, setSearch] = useState('');
  const [shared, setShared] = useDraft(SHARED_URL);
  const [opened, setOpened] = useState<ReportSealBundle | null>(null);
  const { reports, seals, report, setSelectedId, detail, drafts, edits, notices, edit, error, guard, reload } = useReports(search);

  const create = async () => {
    const created = await guard(
      bridge.reports.create({ title: 'Untitled report', summary: null, authors: null, projectRef: null, id: null, createdBy: null, blocks: null }),
    );
    if (created) setSelectedId(created.id);
    await reload();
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
              <button className={`row-button${r.id === report?.id ? ' active' : ''}`} onClick={() => setSelectedId(r.id)} data-testid="report-row" data-report-id={r.id}>
                {r.title} · {r.status}
                {r.archivedAt ? ' · archived' : ''}
                {edits.kept[r.id] || (edits.reportId === r.id && hasUnsaved(edits)) ? ' · unsaved edits' : ''}
              </button>
            )}
          />
          <p className="muted">{seals.length} seals</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void guard(bridge.reports.openShared(shared)).then((bundle) => {
                if (!bundle) return;
                setOpened(bundle);
                setShared('');
                void reload();
              });
            }}
          >
            <input placeholder="Shared report URL" value={shared} onChange={(e) => setShared(e.target.value)} />
            <button type="submit">Open shared</button>
          </form>
          {opened && (
            <p className="muted" data-testid="report-opened-shared">
              Opened shared report {opened.seal.reportId} revision {String(opened.seal.reportRevision)} · seal {opened.seal.receiptDigest.slice(0, 19)}
            </p>
          )}
        </section>
        {report && <ReportDetail key={report.id} report={report} detail={detail} edits={edits} notices={notices} drafts={drafts} edit={edit} reload={reload} />}
      </div>
    </div>
  );
}
